#pragma once
// CLoaderApp on Win32: where the program starts and ends. InitInstance starts the sockets layer,
// records the start directory for the file chooser and runs the main window modally; the program
// ends when it returns. The program has one instance (main_win32.cpp); tests make their own.
// There is no help content, so the Help key (F1) has nothing to show.
//
// Thread contract: the program's main thread only.

#include <windows.h>

#include "sockets_layer.h"
#include "start_dir.h"

class CLoaderApp {
public:
    static constexpr int START_DIR_SIZE = CStartDir::SIZE;

    CLoaderApp();
    virtual ~CLoaderApp();
    CLoaderApp(const CLoaderApp&) = delete;
    CLoaderApp& operator=(const CLoaderApp&) = delete;

    // Start-up and the whole modal run of the main window. False in every case: there is no
    // message loop of the application's own, the program ends when this returns.
    virtual bool InitInstance();

    // The directory that was current at start-up; empty until then, and when it did not fit.
    const char* StartDir() const { return m_startDir.Get(); }

    // A command of the main window's system menu: the About box for IDM_ABOUTBOX (any of
    // 0x0010 to 0x001F); the window hands every other command to the default processing.
    static void OnSysCommand(HWND hOwner, UINT nID);

protected:
    // The sockets layer's start-up; 1 when it is up.
    virtual int StartSockets();

private:
    CSocketsLayer m_sockets;
    CStartDir m_startDir;
};
