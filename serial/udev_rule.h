#pragma once
// A udev rule that gives a group access to one serial device, for the hint of a port that only
// its owner may open. A rule matches the kernel's device, never the name a symbolic link gives
// it (/dev/serial/by-id/..., a link of one's own): so the link is followed first, and a USB
// adapter is named by its vendor and product, which stay the same whatever its ttyUSB number.

#include <string>

// The rule's match and assignments, e.g. SUBSYSTEM=="tty", ATTRS{idVendor}=="0403",
// ATTRS{idProduct}=="6001", ATTRS{serial}=="A1B2C3", GROUP="dialout", MODE="0660" (the serial
// number where the adapter has one); KERNEL=="ttyS0" for a device with no USB ancestor. sysRoot is where sysfs is mounted (tests give a tree of their own).
std::string UdevRuleFor(const std::string& device, const std::string& group,
                        const std::string& sysRoot = "/sys");
