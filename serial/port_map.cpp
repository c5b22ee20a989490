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

void CPortMap::Redirect(int nComIndex, const std::string& devicePath) {
    if (nComIndex < 1 || nComIndex > COM_PORT_COUNT) return;
    Redirects& r = TheRedirects();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.paths[static_cast<size_t>(nComIndex - 1)] = devicePath;
}

std::string CPortMap::Redirection(int nComIndex) {
    if (nComIndex < 1 || nComIndex > COM_PORT_COUNT) return "";
    Redirects& r = TheRedirects();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.paths[static_cast<size_t>(nComIndex - 1)];
}
