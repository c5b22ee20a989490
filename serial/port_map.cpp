#include "port_map.h"

#include <array>
#include <mutex>

namespace {

struct Redirects {
    std::mutex mutex;
    std::array<std::string, CPortMap::COM_PORT_COUNT> paths;  // empty: the machine's own port
};

// Built on first use: a test program redirects from a static constructor, before this file's
// own statics would have been built.
Redirects& TheRedirects() {
    static Redirects redirects;
    return redirects;
}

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
        Redirects& r = TheRedirects();
        std::lock_guard<std::mutex> lock(r.mutex);
        const std::string& redirect = r.paths[static_cast<size_t>(index - 1)];
        if (!redirect.empty()) return redirect;
    }
    return "/dev/ttyS" + std::to_string(index - 1);
}

void CPortMap::Redirect(int nComIndex, const std::string& devicePath) {
    if (nComIndex < 1 || nComIndex > COM_PORT_COUNT) return;
    Redirects& r = TheRedirects();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.paths[static_cast<size_t>(nComIndex - 1)] = devicePath;
}
