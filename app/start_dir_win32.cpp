#include <windows.h>

#include "start_dir.h"
#include "transfer/wide_text_win32.h"

int CStartDir::ReadCurrentDirectory(std::string& dir) {
    // Asked for its length first (the terminator included), so a long one is seen whole and
    // the caller's rule, not this buffer, decides what fits. The W form, kept as UTF-8: a
    // folder outside the ANSI code page is returned to as it is.
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return 0;
    std::wstring text(size, L'\0');
    const DWORD n = GetCurrentDirectoryW(size, text.data());
    if (n == 0 || n >= size) return 0;
    dir = CWideText::ToUtf8(text.data(), static_cast<int>(n));
    return 1;
}
