#pragma once
// The console the sender writes to: whether a stream is an interactive terminal that redraws
// the progress lines (on Windows a console with virtual-terminal sequences switched on), and
// how wide it is.
//
// Thread safety: call from the main thread.

#include <cstddef>
#include <cstdio>

// true when out is a terminal that understands the cursor controls of the progress lines.
bool IsTerminal(std::FILE* out);
// The terminal's width in columns, 0 when unknown.
std::size_t TerminalColumns(std::FILE* out);
