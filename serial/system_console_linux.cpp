/*
 * Reads the kernel's two console lists for the parser; a file that cannot be opened counts as
 * empty text.
 */
#include <fstream>
#include <iterator>

#include "system_console.h"

namespace {

std::string ReadText(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::set<std::string> CSystemConsole::Devices() {
    return Devices(ReadText("/sys/class/tty/console/active"), ReadText("/proc/consoles"));
}
