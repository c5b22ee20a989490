#pragma once
// Names (files, ports) as they may reach a terminal or a log: a name is only bytes, and a
// control byte in one would move the cursor, retitle the window or clear the screen. C0 bytes,
// DEL and bytes that are no valid UTF-8 are shown as \xHH, C1 characters as \u00HH; everything
// else (printable ASCII, valid UTF-8, the backslash of a Windows path) as it is.
//
// Thread safety: a pure function.

#include <string>
#include <string_view>

std::string Printable(std::string_view text);
