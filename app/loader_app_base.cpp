/*
 * Keeps the start directory in a fixed buffer and picks the file argument from the command line.
 */
#include "loader_app_base.h"

#include <cstring>

void CLoaderAppBase::RecordStartDir(const std::string& dir) {
    if (dir.empty() || dir.size() >= sizeof m_szStartDir) {
        std::memset(m_szStartDir, 0, sizeof m_szStartDir);
        return;
    }
    // The + 1 copies the terminator too, so the longest path that fits has 259 bytes.
    std::memcpy(m_szStartDir, dir.c_str(), dir.size() + 1);
}

std::string CLoaderAppBase::FileArgument(int argc, char** argv) {
    bool bOptionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!bOptionsEnded && arg == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (bOptionsEnded || arg.empty() || arg[0] != '-') return arg;
    }
    return std::string();
}
