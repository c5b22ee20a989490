#pragma once
// The sockets layer's start-up at program start and its clean-up at exit. Nothing in the program
// uses sockets; the start-up is kept because its failure ends the program before any window.
// On POSIX systems there is nothing to start.
//
// Thread contract: user-interface thread only.

class CSocketsLayer {
public:
    CSocketsLayer() = default;
    ~CSocketsLayer();
    CSocketsLayer(const CSocketsLayer&) = delete;
    CSocketsLayer& operator=(const CSocketsLayer&) = delete;

    // 1 when the layer is up, 0 when it failed to start.
    int Startup();

private:
    bool m_bStarted = false;
};
