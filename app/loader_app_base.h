#pragma once
// CLoaderAppBase: what the start-up does alike with either toolkit, toolkit-free: the start
// directory it records for the file chooser and the image named on the command line. CLoaderApp
// (loader_app.h for Qt, loader_app_win32.h for Win32) adds the sockets layer, reading the current
// directory and the main window's modal run.
//
// Thread contract: the start-up's thread only.

#include <string>

class CLoaderAppBase {
public:
    // A start directory this long or longer is not recorded.
    static constexpr int START_DIR_SIZE = 260;

    CLoaderAppBase() = default;
    virtual ~CLoaderAppBase() = default;
    CLoaderAppBase(const CLoaderAppBase&) = delete;
    CLoaderAppBase& operator=(const CLoaderAppBase&) = delete;

    // The directory that was current at start-up, which the file chooser returns to; empty until
    // then, and when it did not fit.
    const char* StartDir() const { return m_szStartDir; }

    // The image named on the command line: the window opens with it in its file path field, as
    // after Open. Empty (the default) leaves the field empty. A relative name counts from the
    // start directory.
    void SetFileToOpen(const std::string& path) { m_strFileToOpen = path; }
    // The file among the program's arguments (with Qt, what Qt left of them): the first one that
    // is no option, or any after "--". Empty when there is none.
    static std::string FileArgument(int argc, char** argv);

protected:
    // Takes dir (empty when the current directory could not be read) as the start directory.
    // One that does not fit is not cut short but left empty: the chooser then stays where it is.
    void RecordStartDir(const std::string& dir);

    std::string m_strFileToOpen;

private:
    char m_szStartDir[START_DIR_SIZE] = {};
};
