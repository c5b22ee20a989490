// Windows knows its ports by name: the name is the device. Only "COM10" and above need the
// device namespace to open; the link adds the prefix, this gives the name the user reads.
#include "port_map.h"

std::string CPortMap::DevicePath(const std::string& portName) {
    const std::string redirect = Redirection(ComIndex(portName));
    return redirect.empty() ? portName : redirect;
}
