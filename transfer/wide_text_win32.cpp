/*
 * Converts between UTF-8 and UTF-16 with two system calls each way: the first measures, the second
 * fills a string of that size.
 */
#include "wide_text_win32.h"

#include <windows.h>

std::wstring CWideText::FromUtf8(const std::string& text) {
    // The system call fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string CWideText::ToUtf8(const std::wstring& text) {
    return ToUtf8(text.data(), static_cast<int>(text.size()));
}

std::string CWideText::ToUtf8(const wchar_t* text, int n) {
    if (text == nullptr) return {};
    if (n < 0) n = static_cast<int>(wcslen(text));
    if (n == 0) return {};
    // With an explicit length the count includes no terminator, and zeros inside the text are
    // converted like other characters.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), bytes, nullptr, nullptr);
    return out;
}
