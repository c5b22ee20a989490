#pragma once
// The serial ports this machine really has (on-board UARTs that answer, USB adapters, ACM
// modems), for the window's port list and the command line's --list-ports.
//
// Thread safety: List may be called from any thread; it opens no device.

#include <string>
#include <vector>

struct SerialPortInfo {
    std::string strDevice;       // /dev/ttyUSB0
    std::string strById;         // /dev/serial/by-id/usb-FTDI_..., empty when there is none
    std::string strDescription;  // "FT232R USB UART", empty when unknown
    std::string strVendorId;     // "0403", empty when not USB
    std::string strProductId;    // "6001"
    std::string strSerial;       // the adapter's serial number, empty when unknown
};

class CPortDiscovery {
public:
    // Every serial device found, sorted by device name.
    static std::vector<SerialPortInfo> List();
    // The order of List: device names with their numbers compared by value, so that
    // /dev/ttyUSB2 comes before /dev/ttyUSB10.
    static bool DeviceOrder(const std::string& a, const std::string& b);
};
