#pragma once
// CStartDir: the directory that was current when the program started, which the file chooser
// returns to. One that does not fit is not cut short but left empty: the chooser then stays where
// it is. The rule is the same for both toolkits; only reading the current directory is the
// platform's (start_dir_posix.cpp, start_dir_win32.cpp).
//
// Thread contract: the start-up's thread only.

#include <string>

class CStartDir {
public:
    static constexpr int SIZE = 260;

    // Takes the directory that is current now.
    void Record();
    // Empty until recorded, and when it did not fit.
    const char* Get() const { return m_szDir; }

private:
    // 1 with the current directory in dir, 0 when it cannot be read.
    static int ReadCurrentDirectory(std::string& dir);

    char m_szDir[SIZE] = {};
};
