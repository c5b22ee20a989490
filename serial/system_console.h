#pragma once
// CSystemConsole: the serial devices the kernel writes its console to. A transfer there would
// disturb the machine itself, so no front end picks one unless the user names it.
//
// Thread safety: all members may be called from any thread; nothing opens a device.

#include <set>
#include <string>

class CSystemConsole {
public:
    // The devices ("/dev/ttyS0") named by the texts of /sys/class/tty/console/active (names
    // apart by blanks) and /proc/consoles (a name first on each line).
    static std::set<std::string> Devices(const std::string& activeText,
                                         const std::string& consolesText);
    // The same, read from this machine; empty where the system has no such console.
    static std::set<std::string> Devices();
    // What every front end says of a port that is one: "COM1 is the system console
    // (/dev/ttyS0)".
    static std::string Refusal(const std::string& portName);
};
