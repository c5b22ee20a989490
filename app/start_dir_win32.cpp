#include <windows.h>

#include "start_dir.h"

int CStartDir::ReadCurrentDirectory(std::string& dir) {
    // Asked for its length first (the terminator included), so a long one is seen whole and
    // the caller's rule, not this buffer, decides what fits.
    const DWORD size = GetCurrentDirectoryA(0, nullptr);
    if (size == 0) return 0;
    std::string text(size, '\0');
    const DWORD n = GetCurrentDirectoryA(size, text.data());
    if (n == 0 || n >= size) return 0;
    text.resize(n);
    dir = text;
    return 1;
}
