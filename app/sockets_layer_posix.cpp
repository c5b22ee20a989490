#include "sockets_layer.h"

// POSIX sockets need no start-up.
int CSocketsLayer::Startup() {
    m_bStarted = true;
    return 1;
}

CSocketsLayer::~CSocketsLayer() = default;
