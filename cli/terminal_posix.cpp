/*
 * Answers through the stream's file descriptor: isatty for the first question, the window-size
 * ioctl for the second.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "terminal.h"

bool IsTerminal(std::FILE* out) {
    return isatty(fileno(out)) != 0;
}

std::size_t TerminalColumns(std::FILE* out) {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}
