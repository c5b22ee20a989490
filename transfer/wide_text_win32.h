#pragma once
// CWideText: the one conversion between the UTF-8 text the program keeps and the UTF-16 that
// the W functions of Windows take, used where a name leaves for the system or comes back from
// it. Invalid input converts to what the system makes of it (U+FFFD), never to an error.
//
// Thread safety: value functions; any thread.

#include <string>

class CWideText {
public:
    static std::wstring FromUtf8(const std::string& text);
    static std::string ToUtf8(const std::wstring& text);
    // n characters of text, or up to its terminating zero when n is -1.
    static std::string ToUtf8(const wchar_t* text, int n = -1);
};
