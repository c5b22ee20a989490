#include "udev_rule.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

std::string FirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::string UdevRuleFor(const std::string& device, const std::string& group,
                        const std::string& sysRoot) {
    namespace fs = std::filesystem;
    std::string kernel = device;
    if (char* real = realpath(device.c_str(), nullptr)) {
        kernel = real;
        free(real);
    }
    kernel = kernel.substr(kernel.rfind('/') + 1);
    const std::string assign = ", GROUP=\"" + group + "\", MODE=\"0660\"";

    // The tty's device in sysfs, then up its parents to the USB device that carries the ids.
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(sysRoot) / "class/tty" / kernel / "device", ec);
    const fs::path root = fs::canonical(sysRoot, ec);
    for (; !ec && !dir.empty() && dir != root && dir != dir.parent_path(); dir = dir.parent_path()) {
        const std::string vendor = FirstLine(dir / "idVendor");
        const std::string product = FirstLine(dir / "idProduct");
        if (vendor.empty() || product.empty()) continue;
        // Two adapters of one make tell apart by their serial number, where they have one.
        const std::string serial = FirstLine(dir / "serial");
        return "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" +
               product + "\"" + (serial.empty() ? "" : ", ATTRS{serial}==\"" + serial + "\"") +
               assign;
    }
    return "SUBSYSTEM==\"tty\", KERNEL==\"" + kernel + "\"" + assign;
}
