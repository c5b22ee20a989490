#pragma once
// CPortListing: quorvel-send --list-ports. The four COM names with the devices they stand for,
// then every other serial port the machine has, one a line; the system console is marked.
//
// Thread safety: all members may be called from any thread; nothing opens a device.

#include <cstdio>
#include <set>
#include <string>

class CPortListing {
public:
    // Always 0 (the exit status): a machine without serial ports still has the COM names.
    static int Print(std::FILE* out, bool bJson);
    // The devices ("/dev/ttyS0") the kernel writes its console to, from the texts of
    // /sys/class/tty/console/active (names apart by blanks) and /proc/consoles (a name first
    // on each line).
    static std::set<std::string> ConsoleDevices(const std::string& activeText,
                                                const std::string& consolesText);
    // The same, read from this machine.
    static std::set<std::string> ConsoleDevices();
};
