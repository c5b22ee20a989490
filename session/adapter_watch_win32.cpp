// Windows: the port list looked at once a second; an adapter is a port with a USB vendor.
#include <cstdlib>

#include "adapter_watch.h"

struct CAdapterWatch::System {};

CAdapterWatch::CAdapterWatch() {
    const char* dir = std::getenv("QUORVEL_ADAPTER_DIR");
    if (dir != nullptr) m_strSeamDir = dir;
}

CAdapterWatch::~CAdapterWatch() = default;

int CAdapterWatch::Open() {
    return 1;
}

std::vector<SerialPortInfo> CAdapterWatch::SystemList() {
    std::vector<SerialPortInfo> adapters;
    for (SerialPortInfo& info : CPortDiscovery::List()) {
        if (info.strVendorId.empty()) continue;
        info.strById = info.strDevice;  // COM7: the name to open
        adapters.push_back(std::move(info));
    }
    return adapters;
}

bool CAdapterWatch::Changed() {
    return PollDue();
}
