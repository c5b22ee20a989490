/*
 * Parses the kernel's console lists into one set of /dev paths, so a console named in both texts
 * appears once, and words the refusal of such a port.
 */
#include "system_console.h"

#include <sstream>

#include "port_map.h"

std::set<std::string> CSystemConsole::Devices(const std::string& activeText,
                                              const std::string& consolesText) {
    std::set<std::string> devices;
    std::istringstream active(activeText);
    for (std::string name; active >> name;) devices.insert("/dev/" + name);
    std::istringstream consoles(consolesText);
    for (std::string line; std::getline(consoles, line);) {
        std::istringstream fields(line);
        std::string name;
        // Only the first field is the name; a blank line yields none.
        if (fields >> name) devices.insert("/dev/" + name);
    }
    return devices;
}

std::string CSystemConsole::Refusal(const std::string& portName) {
    return portName + " is the system console (" + CPortMap::DevicePath(portName) + ")";
}
