/*
 * Resolves COM1 to COM4 to their redirection or /dev/ttyS0 to /dev/ttyS3; other names pass
 * unchanged.
 */
#include "port_map.h"

std::string CPortMap::DevicePath(const std::string& portName) {
    const int index = ComIndex(portName);
    if (index == 0) return portName;
    const std::string redirect = Redirection(index);
    if (!redirect.empty()) return redirect;
    return "/dev/ttyS" + std::to_string(index - 1);
}
