/*
 * Rewrites a termios in two stages. Raw mode without flow control is set whatever the text says;
 * framing and rate follow only if ParseLineSettings accepts it. The result is 1 only when the rate
 * is also found in the table.
 */
#include "line_settings.h"
#include "line_termios.h"

namespace {

struct BaudEntry {
    int nBaud;
    speed_t speed;
};

constexpr BaudEntry BAUD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
};

}  // namespace

int ApplyLineSettings(termios& tio, const char* settingsText) {
    // Raw always: a terminal's own configuration (cooked, echo) would corrupt the protocol.
    const speed_t ispeed = cfgetispeed(&tio);
    const speed_t ospeed = cfgetospeed(&tio);
    cfmakeraw(&tio);
    // The old speeds go back in, so a text without a usable rate leaves them unchanged.
    cfsetispeed(&tio, ispeed);
    cfsetospeed(&tio, ospeed);

    // No flow control of either kind: the receiver's cable carries the data lines only, and a
    // CTS that never rises would hold every write.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    LineSettings settings;
    if (!settingsText || !ParseLineSettings(settingsText, settings)) return 0;

    // The new bits are ORed in, so the old ones must go first or the two settings would mix.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    static constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    // The parser admits only 5 to 8, so the index stays within 0..3: 8 data bits give SIZES[3],
    // CS8.
    tio.c_cflag |= SIZES[settings.nDataBits - 5];
    if (settings.cParity == 'E') tio.c_cflag |= PARENB;
    if (settings.cParity == 'O') tio.c_cflag |= PARENB | PARODD;
    if (settings.nStopBits == 2) tio.c_cflag |= CSTOPB;

    for (const BaudEntry& entry : BAUD_RATES) {
        if (entry.nBaud == settings.nBaud) {
            cfsetispeed(&tio, entry.speed);
            cfsetospeed(&tio, entry.speed);
            return 1;
        }
    }
    // A rate such as 12345 parses but matches no entry: the framing is already changed, the speeds
    // are not.
    return 0;
}
