#pragma once
// How port names become devices: "COM1".."COM4" stand for the machine's first four serial
// ports (/dev/ttyS0../dev/ttyS3 on Linux, the ports of those names on Windows); any other name
// is taken as a device path (on Windows as a port name, "COM10" and above in the device
// namespace, "\\.\COM10").
//
// Thread safety: all members may be called from any thread.

#include <string>

class CPortMap {
public:
    static constexpr int COM_PORT_COUNT = 4;

    // The device to open for portName.
    static std::string DevicePath(const std::string& portName);
    // What tells two port names of one device apart from two devices: on Linux the device
    // number of the node (a link and its target, /dev/serial/by-id/... and /dev/ttyUSB0, give
    // the same), on Windows the device that the name resolves to. Equal texts: one port.
    static std::string DeviceIdentity(const std::string& portName);
    // 1..4 for "COM1".."COM4" (case as written by the window: upper case), 0 for other names.
    static int ComIndex(const std::string& portName);
    // Points COMn (n = 1..4) at another device, such as a pseudo-terminal, so that tests and
    // demonstrations never reach the machine's own serial ports. An empty path restores it.
    static void Redirect(int nComIndex, const std::string& devicePath);

private:
    // The device COMn was pointed at, empty when it was not.
    static std::string Redirection(int nComIndex);
};
