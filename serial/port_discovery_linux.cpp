// Ports come from udev's view of sysfs; no device is ever opened, because opening an on-board
// UART (often the console) disturbs it and a wedged adapter can hang the open.

#include "port_discovery.h"

#include <dirent.h>
#include <libudev.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

std::string Text(const char* value) {
    return value ? value : "";
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

// The uart type in sysfs (serial_core's "type" file): 0 means no UART answered at that
// address, as for the unused legacy ttyS ports every PC kernel registers.
const char* UartName(int type) {
    static const char* const NAMES[] = {nullptr,  "8250",  "16450",   "16550", "16550A",
                                        "Cirrus", "16650", "16650V2", "16750", "Startech",
                                        "16C950", "16654", "16850"};
    if (type > 0 && type < static_cast<int>(sizeof NAMES / sizeof NAMES[0])) return NAMES[type];
    return nullptr;
}

// A /dev/serial/by-id link that resolves to device: from udev's own list of links, else from
// the directory itself (present whenever udev made the links, even without its database).
std::string ByIdLink(udev_device* dev, const std::string& device) {
    const std::string prefix = "/dev/serial/by-id/";
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(dev)) {
        std::string link = Text(udev_list_entry_get_name(entry));
        if (link.compare(0, prefix.size(), prefix) == 0) return link;
    }
    std::string found;
    if (DIR* dir = opendir(prefix.c_str())) {
        std::vector<std::string> names;
        while (dirent* d = readdir(dir)) {
            if (d->d_name[0] != '.') names.push_back(d->d_name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (RealPath(prefix + name) == device) {
                found = prefix + name;
                break;
            }
        }
    }
    return found;
}

std::string Property(udev_device* dev, const char* key) {
    return Text(udev_device_get_property_value(dev, key));
}

// Fills the entry for one tty device; false when it is no real serial port.
bool Describe(udev_device* dev, SerialPortInfo& info) {
    const std::string node = Text(udev_device_get_devnode(dev));
    if (node.empty()) return false;
    // Virtual terminals, the console, ptmx and pty slaves sit under /sys/devices/virtual with
    // no parent device.
    if (!udev_device_get_parent(dev)) return false;

    const char* typeText = udev_device_get_sysattr_value(dev, "type");
    const char* uart = nullptr;
    if (typeText) {
        int type = std::atoi(typeText);
        if (type == 0) return false;
        uart = UartName(type);
    }

    info = SerialPortInfo{};
    info.strDevice = node;
    info.strById = ByIdLink(dev, node);

    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    info.strDescription = Property(dev, "ID_MODEL_FROM_DATABASE");
    if (info.strDescription.empty() && usb)
        info.strDescription = Text(udev_device_get_sysattr_value(usb, "product"));
    if (info.strDescription.empty()) {
        info.strDescription = Property(dev, "ID_MODEL");
        std::replace(info.strDescription.begin(), info.strDescription.end(), '_', ' ');
    }
    if (info.strDescription.empty() && uart) info.strDescription = std::string(uart) + " UART";

    info.strVendorId = Property(dev, "ID_VENDOR_ID");
    info.strProductId = Property(dev, "ID_MODEL_ID");
    info.strSerial = Property(dev, "ID_SERIAL_SHORT");
    if (usb) {
        if (info.strVendorId.empty())
            info.strVendorId = Text(udev_device_get_sysattr_value(usb, "idVendor"));
        if (info.strProductId.empty())
            info.strProductId = Text(udev_device_get_sysattr_value(usb, "idProduct"));
        if (info.strSerial.empty())
            info.strSerial = Text(udev_device_get_sysattr_value(usb, "serial"));
    }
    return true;
}

}  // namespace

std::vector<SerialPortInfo> CPortDiscovery::List() {
    std::vector<SerialPortInfo> ports;
    udev* context = udev_new();
    if (!context) return ports;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate) {
        udev_enumerate_add_match_subsystem(enumerate, "tty");
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* dev =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (!dev) continue;
            SerialPortInfo info;
            if (Describe(dev, info)) ports.push_back(std::move(info));
            udev_device_unref(dev);
        }
        udev_enumerate_unref(enumerate);
    }
    udev_unref(context);
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return DeviceOrder(a.strDevice, b.strDevice);
    });
    return ports;
}
