// What the link does the same way on every platform.

#include "com_port.h"

#include <cstdio>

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
