/*
 * Maps port names to Linux device paths, a redirection going before the ttyS default, and derives
 * from the path a text that is equal for two names of one device.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>

#include "port_map.h"

std::string CPortMap::DevicePath(const std::string& portName) {
    const int index = ComIndex(portName);
    if (index == 0) return portName;
    const std::string redirect = Redirection(index);
    if (!redirect.empty()) return redirect;
    // COM names count from 1 and ttyS from 0: COM1 gives /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(index - 1);
}

std::string CPortMap::DeviceIdentity(const std::string& portName) {
    const std::string device = DevicePath(portName);
    struct stat st {};
    if (stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "char " + std::to_string(major(st.st_rdev)) + ":" +
               std::to_string(minor(st.st_rdev));
    // No device (yet): the name itself, with its links followed where they lead anywhere.
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) != nullptr) return resolved;
    return device;
}
