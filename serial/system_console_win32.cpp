#include "system_console.h"

std::set<std::string> CSystemConsole::Devices() {
    // Windows writes no console to a serial port of its own accord.
    return {};
}
