#pragma once
// CLoaderApp on Win32: where the program starts and ends. InitInstance starts the sockets layer,
// records the start directory for the file chooser and runs the main window modally, with the
// image named on the command line in its file path field; the program ends when it returns. The
// program has one instance (main_win32.cpp); tests make their own. There is no help content, so
// the Help key (F1) has nothing to show.
//
// Thread contract: the program's main thread only.

#include <windows.h>

#include "loader_app_base.h"

class CLoaderApp : public CLoaderAppBase {
public:
    CLoaderApp() = default;
    // Cleans up the sockets layer when its start-up succeeded.
    ~CLoaderApp() override;

    // Start-up and the whole modal run of the main window. False in every case: there is no
    // message loop of the application's own, the program ends when this returns.
    virtual bool InitInstance();

    // A command of the main window's system menu: the About box for IDM_ABOUTBOX (any of
    // 0x0010 to 0x001F); the window hands every other command to the default processing.
    static void OnSysCommand(HWND hOwner, UINT nID);

protected:
    // The sockets layer's start-up (WSAStartup); 1 when it is up. Nothing in the program uses
    // sockets; the start-up is kept because its failure ends the program before any window.
    virtual int StartSockets();

private:
    bool m_bSocketsStarted = false;
};
