/*
 * Stores the current directory, or zeroes the buffer when it is unreadable, empty or over 259
 * bytes.
 */
#include "start_dir.h"

#include <cstring>

void CStartDir::Record() {
    std::string dir;
    if (!ReadCurrentDirectory(dir) || dir.empty() || dir.size() >= sizeof m_szDir) {
        std::memset(m_szDir, 0, sizeof m_szDir);
        return;
    }
    std::memcpy(m_szDir, dir.c_str(), dir.size() + 1);
}
