// The link for the engine's fuzz targets: CComPort with CScriptedLine at the far end instead of
// a device. It keeps the link's contract that the engine relies on (1 done, 0 not done; Write
// fails only without a handle; the tap sees what crossed), so the engine runs unchanged.

#include <cstring>

#include "scripted_line.h"
#include "serial/com_port.h"

// The scripted line has no handles, settings or marks of its own.
struct CComPort::Impl {};

CComPort::CComPort() {
    m_bDrained = true;
}

CComPort::~CComPort() {
    m_state = HandleState::None;
}

// Never called (the scripted line always opens); RefuseOpen needs it to link.
void CComPort::ShowOpenError(const std::string& portName, const std::string& device, int err,
                             const std::string&) {
    m_nOpenErrno = err;
    m_strOpenError = device + ": " + std::strerror(err);
    ReportOpenError(portName);
}

int CComPort::OpenDevice(const std::string&, const char*) {
    CScriptedLine::Instance().OnOpen();
    m_state = HandleState::Open;
    return 1;
}

void CComPort::Close() {
    if (m_state == HandleState::None) return;
    CScriptedLine::Instance().OnClose();
    m_state = HandleState::None;
}

int CComPort::Write(const void* buffer, unsigned length) {
    if (m_state == HandleState::None) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (length == 0) length = static_cast<unsigned>(std::strlen(static_cast<const char*>(buffer)));
    CScriptedLine::Instance().OnWrite(bytes, length);
    if (m_tap && length > 0) m_tap(TapDirection::Sent, bytes, length);
    return 1;
}

unsigned CComPort::Read(void* buffer, unsigned maxCount) {
    if (m_state != HandleState::Open || maxCount == 0) return 0;
    std::uint8_t byte = 0;
    if (!CScriptedLine::Instance().OnRead(&byte)) return 0;
    *static_cast<std::uint8_t*>(buffer) = byte;
    if (m_tap) m_tap(TapDirection::Received, &byte, 1);
    return 1;
}

int CComPort::ReadChar(unsigned char* place) {
    unsigned char byte = 0;
    if (Read(&byte, 1) != 1) return 0;
    *place = byte;
    return 1;
}

// The scripted line never goes away.
bool CComPort::LooksGone() {
    return false;
}

int CComPort::Drain() {
    return m_state == HandleState::Open ? 1 : 0;
}
