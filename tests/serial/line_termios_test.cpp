#include "serial/line_termios.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct TermiosCase {
    const char* text;
    int nResult;
    speed_t speed;  // 0: the rate the record had (B4800 here)
    tcflag_t size;  // CS8 from raw mode when the text does not parse
    tcflag_t parity;
    bool bTwoStop;
};

std::ostream& operator<<(std::ostream& os, const TermiosCase& c) {
    return os << '"' << c.text << '"';
}

// A record as a terminal might hand it over: cooked, echoing, both kinds of flow control,
// blocking reads, 7E2 at 4800.
termios UsedRecord() {
    termios tio{};
    tio.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    cfsetispeed(&tio, B4800);
    cfsetospeed(&tio, B4800);
    return tio;
}

class LineTermiosTest : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(LineTermiosTest, RawRecordWithTheTextsFraming) {
    const TermiosCase& c = GetParam();
    termios tio = UsedRecord();
    EXPECT_EQ(ApplyLineSettings(tio, c.text), c.nResult);

    const speed_t speed = c.speed ? c.speed : B4800;
    EXPECT_EQ(cfgetispeed(&tio), speed);
    EXPECT_EQ(cfgetospeed(&tio), speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.bTwoStop);

    // Whatever the text: raw, no flow control, reads that never wait.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

const TermiosCase TERMIOS_CASES[] = {
    {"115200,N,8,1", 1, B115200, CS8, 0, false},
    {"9600,E,7,2", 1, B9600, CS7, PARENB, true},
    {"57600,O,8,1", 1, B57600, CS8, PARENB | PARODD, false},
    {"1200,N,5,1", 1, B1200, CS5, 0, false},
    {"2400,O,6,2", 1, B2400, CS6, PARENB | PARODD, true},
    {"230400,N,8,1", 1, B230400, CS8, 0, false},
    // A rate with no constant: the framing applies, the rate stays.
    {"123456,E,8,1", 0, 0, CS8, PARENB, false},
    // Not a settings text: raw mode's 8N from cfmakeraw, the record's stop bits and rate.
    {"garbage", 0, 0, CS8, 0, true},
    {"", 0, 0, CS8, 0, true},
    {nullptr, 0, 0, CS8, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Texts, LineTermiosTest, ::testing::ValuesIn(TERMIOS_CASES));

}  // namespace
