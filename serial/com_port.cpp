// What the link does the same way on every platform.

#include "com_port.h"

#include <cstdio>

#include "line_settings.h"
#include "link_timings.h"
#include "port_map.h"

int CComPort::Open(const char* portName, const char* settings) {
    // Callers close first; a stray second Open must still not leak the held port.
    if (m_state == HandleState::Open) Close();
    // A std::string cannot be built from a null pointer, so a null name becomes an empty one.
    const std::string name = portName ? portName : "";
    m_bHangupSeen = false;
    m_bDrained = false;
    m_bGoneNow = false;
    // The empty time makes the first GoneFor look at the port at once. m_goneSince may keep its
    // old value, since it counts only while m_bGoneNow is true.
    m_lastLook = {};
    m_strDevice = CPortMap::DevicePath(name);
    NoteLineRate(settings);
    return OpenDevice(name, settings);
}

void CComPort::Opened(std::intptr_t handle) {
    m_hPort = handle;
    m_state = HandleState::Open;
    m_nOpenErrno = 0;
    m_strOpenError.clear();
}

int CComPort::RefuseOpen(const std::string& portName, const std::string& device, int err,
                         const std::string& holder) {
    // Set before the message goes out, so a handler that asks for State() already gets Invalid.
    m_hPort = -1;
    m_state = HandleState::Invalid;
    ShowOpenError(portName, device, err, holder);
    return 0;
}

int CComPort::WriteChar(int value) {
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    // The explicit length lets a zero byte through: with length 0, Write would take the buffer as
    // text.
    return Write(&byte, 1);
}

void CComPort::SetMessageHandler(MessageHandler handler) {
    m_messageHandler = std::move(handler);
}

void CComPort::SetTap(Tap tap) {
    m_tap = std::move(tap);
}

CComPort::HandleState CComPort::State() const {
    return m_state;
}

void CComPort::ReportOpenError(const std::string& portName) {
    const std::string text = portName + OPEN_ERROR_SUFFIX;
    if (m_messageHandler) {
        m_messageHandler(text, m_strOpenError);
    } else {
        std::fprintf(stderr, "%s (%s)\n", text.c_str(), m_strOpenError.c_str());
    }
}

bool CComPort::GoneFor(std::chrono::milliseconds grace) {
    if (m_state != HandleState::Open) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = m_bHangupSeen.load() ? GONE_LOOK_HUNG : GONE_LOOK_IDLE;
    // Between looks the last answer stands, so a pass does not touch the device. m_goneSince moves
    // only when the port turns from present to gone; repeated looks that find it gone let the
    // grace run on.
    if (m_lastLook == std::chrono::steady_clock::time_point{} || now - m_lastLook >= interval) {
        m_lastLook = now;
        const bool gone = LooksGone();
        if (gone && !m_bGoneNow) m_goneSince = now;
        m_bGoneNow = gone;
    }
    return m_bGoneNow && now - m_goneSince >= grace;
}

void CComPort::NoteLineRate(const char* settings) {
    LineSettings line;
    // A rate of zero or less falls back too, because the rate is a divisor below.
    if (settings == nullptr || !ParseLineSettings(settings, line) || line.nBaud <= 0) {
        line = LineSettings{};
        line.nBaud = 115200;
    }
    // A start bit, the data bits, the parity bit if any, the stop bits.
    const long long bits = 1 + line.nDataBits + (line.cParity == 'N' ? 0 : 1) + line.nStopBits;
    // For 115200,N,8,1 this is 10 bits, and 10,000,000,000 / 115200 gives 86805 ns a byte, rounded
    // down.
    m_byteTime = std::chrono::nanoseconds(bits * 1'000'000'000LL / line.nBaud);
    m_lineBusy = std::chrono::nanoseconds{0};
}

void CComPort::NoteWritten(const unsigned char* bytes, std::size_t count) {
    // Adds up over successive writes until ReadChar takes the sum through TakeLineBusy.
    m_lineBusy += m_byteTime * static_cast<long long>(count);
    if (count > 0 && m_tap) m_tap(TapDirection::Sent, bytes, static_cast<unsigned>(count));
}

unsigned CComPort::NoteRead(const void* buffer, unsigned count) {
    if (count > 0 && m_tap)
        m_tap(TapDirection::Received, static_cast<const std::uint8_t*>(buffer), count);
    return count;
}

std::chrono::nanoseconds CComPort::TakeLineBusy() {
    const std::chrono::nanoseconds busy = m_lineBusy;
    // Cleared once taken, or every later ReadChar would wait for the same bytes again.
    m_lineBusy = std::chrono::nanoseconds{0};
    return busy;
}
