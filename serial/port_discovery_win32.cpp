// Ports come from the registry's list of serial devices (HARDWARE\DEVICEMAP\SERIALCOMM, which
// every serial driver fills), and their descriptions and USB identities from SetupAPI; no port
// is ever opened, because an open takes the port from whoever holds it and a wedged adapter can
// hang it.

#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "port_discovery.h"

namespace {

// The class of serial and parallel ports ({4D36E978-E325-11CE-BFC1-08002BE10318}).
const GUID PORTS_CLASS = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string RegistryText(HKEY key, const char* valueName) {
    char text[256];
    DWORD type = 0;
    DWORD size = sizeof text - 1;
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    text[std::min<DWORD>(size, sizeof text - 1)] = '\0';
    return text;
}

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    char text[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &data, property, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 1, nullptr))
        return "";
    text[sizeof text - 1] = '\0';
    return text;  // REG_MULTI_SZ: its first string
}

// "USB\VID_0403&PID_6001\A10K1234" -> 0403, 6001, A10K1234.
void UsbIdentity(const std::string& instanceId, SerialPortInfo& info) {
    if (instanceId.compare(0, 4, "USB\\") != 0) return;
    const size_t vid = instanceId.find("VID_");
    const size_t pid = instanceId.find("PID_");
    if (vid != std::string::npos) info.strVendorId = instanceId.substr(vid + 4, 4);
    if (pid != std::string::npos) info.strProductId = instanceId.substr(pid + 4, 4);
    const size_t last = instanceId.rfind('\\');
    // An instance id with '&' in its last part was made up by Windows, not the adapter's serial.
    if (last != std::string::npos && instanceId.find('&', last) == std::string::npos)
        info.strSerial = instanceId.substr(last + 1);
}

// COM name -> what SetupAPI knows of the device behind it.
std::map<std::string, SerialPortInfo> Descriptions() {
    std::map<std::string, SerialPortInfo> found;
    HDEVINFO set = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVINFO_DATA data;
    for (DWORD i = 0;; ++i) {
        std::memset(&data, 0, sizeof data);
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
        HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string name = RegistryText(key, "PortName");
        RegCloseKey(key);
        if (name.empty()) continue;
        SerialPortInfo info;
        info.strDescription = DeviceProperty(set, data, SPDRP_FRIENDLYNAME);
        if (info.strDescription.empty())
            info.strDescription = DeviceProperty(set, data, SPDRP_DEVICEDESC);
        char instance[512];
        if (SetupDiGetDeviceInstanceIdA(set, &data, instance, sizeof instance, nullptr))
            UsbIdentity(instance, info);
        found[name] = info;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

std::vector<SerialPortInfo> CPortDiscovery::List() {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;
    const std::map<std::string, SerialPortInfo> described = Descriptions();
    for (DWORD i = 0;; ++i) {
        char device[256];  // the driver's device, \Device\Serial0
        DWORD deviceSize = sizeof device;
        char name[64];  // the COM name
        DWORD nameSize = sizeof name - 1;
        DWORD type = 0;
        const LONG r = RegEnumValueA(key, i, device, &deviceSize, nullptr, &type,
                                     reinterpret_cast<BYTE*>(name), &nameSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        name[std::min<DWORD>(nameSize, sizeof name - 1)] = '\0';
        SerialPortInfo info;
        auto it = described.find(name);
        if (it != described.end()) info = it->second;
        info.strDevice = name;
        if (info.strDescription.empty()) info.strDescription = device;
        ports.push_back(info);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return DeviceOrder(a.strDevice, b.strDevice);
    });
    ports.erase(std::unique(ports.begin(), ports.end(),
                            [](const SerialPortInfo& a, const SerialPortInfo& b) {
                                return a.strDevice == b.strDevice;
                            }),
                ports.end());
    return ports;
}
