// udev's monitor tells of a tty that came or went; the list itself is the link's discovery,
// narrowed to what has a by-id link (USB adapters have one, on-board UARTs do not).
#include <libudev.h>
#include <poll.h>

#include <cstdlib>

#include "adapter_watch.h"

struct CAdapterWatch::System {
    udev* pUdev = nullptr;
    udev_monitor* pMonitor = nullptr;
    ~System() {
        if (pMonitor != nullptr) udev_monitor_unref(pMonitor);
        if (pUdev != nullptr) udev_unref(pUdev);
    }
};

CAdapterWatch::CAdapterWatch() {
    const char* dir = std::getenv("QUORVEL_ADAPTER_DIR");
    if (dir != nullptr) m_strSeamDir = dir;
}

CAdapterWatch::~CAdapterWatch() = default;

int CAdapterWatch::Open() {
    if (!m_strSeamDir.empty()) return 1;
    auto system = std::make_unique<System>();
    system->pUdev = udev_new();
    if (system->pUdev == nullptr) return 0;
    system->pMonitor = udev_monitor_new_from_netlink(system->pUdev, "udev");
    if (system->pMonitor == nullptr) return 0;
    if (udev_monitor_filter_add_match_subsystem_devtype(system->pMonitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(system->pMonitor) < 0)
        return 0;
    m_pSystem = std::move(system);
    return 1;
}

std::vector<SerialPortInfo> CAdapterWatch::SystemList() {
    std::vector<SerialPortInfo> adapters;
    for (SerialPortInfo& info : CPortDiscovery::List())
        if (!info.strById.empty()) adapters.push_back(std::move(info));
    return adapters;
}

bool CAdapterWatch::Changed() {
    if (m_pSystem == nullptr) return PollDue();
    bool bChanged = false;
    pollfd fd{udev_monitor_get_fd(m_pSystem->pMonitor), POLLIN, 0};
    while (poll(&fd, 1, 0) > 0) {
        udev_device* dev = udev_monitor_receive_device(m_pSystem->pMonitor);
        if (dev == nullptr) break;
        udev_device_unref(dev);
        bChanged = true;
    }
    // udev makes the by-id link a moment after it tells: look again a second later too.
    return PollDue() || bChanged;
}
