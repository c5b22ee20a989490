/*
 * Starts Winsock once per object and pairs that successful start with one WSACleanup in the
 * destructor.
 */
#include <winsock2.h>

#include "sockets_layer.h"

int CSocketsLayer::Startup() {
    if (m_bStarted) {
        return 1;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    m_bStarted = true;
    return 1;
}

CSocketsLayer::~CSocketsLayer() {
    if (m_bStarted) {
        WSACleanup();
    }
}
