// Windows knows its ports by name: the name is the device. Only "COM10" and above need the
// device namespace to open; the link adds the prefix, this gives the name the user reads.
#include <windows.h>

#include <cctype>

#include "port_map.h"

std::string CPortMap::DevicePath(const std::string& portName) {
    const std::string redirect = Redirection(ComIndex(portName));
    return redirect.empty() ? portName : redirect;
}

std::string CPortMap::DeviceIdentity(const std::string& portName) {
    std::string name = DevicePath(portName);
    for (const char* prefix : {"\\\\.\\", "\\\\?\\"}) {
        const std::string p = prefix;
        if (name.compare(0, p.size(), p) == 0) name = name.substr(p.size());
    }
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The device a DOS name stands for ("COM3" -> "\Device\Serial2"); the name itself when
    // the system resolves none.
    char target[1024] = {};
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 && target[0] != '\0')
        return target;
    return name;
}
