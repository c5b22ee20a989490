#pragma once
// CLoaderAppBase: what the start-up does alike with either toolkit, toolkit-free: the sockets
// layer it starts and the start directory it records for the file chooser. CLoaderApp
// (loader_app.h for Qt, loader_app_win32.h for Win32) adds the main window's modal run.
//
// Thread contract: the start-up's thread only.

#include "sockets_layer.h"
#include "start_dir.h"

class CLoaderAppBase {
public:
    static constexpr int START_DIR_SIZE = CStartDir::SIZE;

    CLoaderAppBase() = default;
    virtual ~CLoaderAppBase() = default;
    CLoaderAppBase(const CLoaderAppBase&) = delete;
    CLoaderAppBase& operator=(const CLoaderAppBase&) = delete;

    // The directory that was current at start-up; empty until then, and when it did not fit.
    const char* StartDir() const { return m_startDir.Get(); }

protected:
    // The sockets layer's start-up; 1 when it is up.
    virtual int StartSockets();

    CStartDir m_startDir;

private:
    CSocketsLayer m_sockets;
};
