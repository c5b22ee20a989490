#pragma once
// CLoaderApp: where the program starts and ends. InitInstance starts the sockets layer, records
// the start directory for the file chooser and runs the main window modally; the program ends
// when it returns. The program has one instance (main.cpp); tests make their own. There is no
// help content, so the Help key (F1) has nothing to show and is left to Qt, which ignores it.
//
// Thread contract: user-interface thread only, with the QApplication already constructed.

#include "loader_app_base.h"

class QWidget;

class CLoaderApp : public CLoaderAppBase {
public:
    // Start-up and the whole modal run of the main window. False in every case: there is no
    // message loop of the application's own, the program ends when this returns.
    virtual bool InitInstance();

    // Points the user's Qt settings where none can be written or read. The window keeps no
    // settings, but Qt's file chooser writes its history into them whenever it closes, and has
    // no switch against it. Start-up calls it before the window opens.
    static void KeepNoUserSettings();

    // A command of the main window's system menu: the About box for IDM_ABOUTBOX (any of
    // 0x0010 to 0x001F), nothing for the rest, which the window system handles itself.
    static void OnSysCommand(QWidget* pOwner, unsigned nID);

protected:
    // The sockets layer's start-up; 1 when it is up. Nothing in the program uses sockets; the
    // start-up is kept because its failure ends the program before any window. POSIX sockets
    // need none: always 1.
    virtual int StartSockets();
};
