#pragma once
// CLoaderAppBase: what the start-up does alike with either toolkit, toolkit-free: the sockets
// layer it starts, the start directory it records for the file chooser and the image named on
// the command line. CLoaderApp (loader_app.h for Qt, loader_app_win32.h for Win32) adds the main
// window's modal run.
//
// Thread contract: the start-up's thread only.

#include <string>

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

    // The image named on the command line: the window opens with it in its file path field, as
    // after Open. Empty (the default) leaves the field empty. A relative name counts from the
    // start directory.
    void SetFileToOpen(const std::string& path) { m_strFileToOpen = path; }
    // The file among the program's arguments (with Qt, what Qt left of them): the first one that
    // is no option, or any after "--". Empty when there is none.
    static std::string FileArgument(int argc, char** argv);

protected:
    // The sockets layer's start-up; 1 when it is up.
    virtual int StartSockets();

    CStartDir m_startDir;
    std::string m_strFileToOpen;

private:
    CSocketsLayer m_sockets;
};
