#include "port_map.h"

#include <array>
#include <mutex>

namespace {

std::mutex g_mutex;
std::array<std::string, CPortMap::COM_PORT_COUNT> g_redirects;  // empty: the machine's own port

}  // namespace

int CPortMap::ComIndex(const std::string& portName) {
    if (portName.size() != 4 || portName.compare(0, 3, "COM") != 0) return 0;
    char digit = portName[3];
    if (digit < '1' || digit > '0' + COM_PORT_COUNT) return 0;
    return digit - '0';
}

std::string CPortMap::DevicePath(const std::string& portName) {
    int index = ComIndex(portName);
    if (index == 0) return portName;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::string& redirect = g_redirects[static_cast<size_t>(index - 1)];
        if (!redirect.empty()) return redirect;
    }
    return "/dev/ttyS" + std::to_string(index - 1);
}

void CPortMap::Redirect(int nComIndex, const std::string& devicePath) {
    if (nComIndex < 1 || nComIndex > COM_PORT_COUNT) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_redirects[static_cast<size_t>(nComIndex - 1)] = devicePath;
}
