// The udev rule of the permission hint, against sysfs trees made here: the rule matches the
// kernel's device (a symbolic link's own name matches nothing) and names a USB adapter by its ids.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "serial/udev_rule.h"

namespace fs = std::filesystem;

namespace {

class UdevRule : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-udev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "dev");
        fs::create_directories(dir / "sys/class/tty");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A device node stand-in, and a link to it under another name.
    std::string Device(const std::string& kernel, const std::string& link) {
        std::ofstream(dir / "dev" / kernel).put('\0');
        fs::create_symlink(dir / "dev" / kernel, dir / "dev" / link);
        return (dir / "dev" / link).string();
    }
    // The tty in sysfs: class/tty/NAME/device -> devices/PARENT/NAME.
    void Tty(const std::string& kernel, const std::string& parent) {
        const fs::path node = dir / "sys/devices" / parent / kernel;
        fs::create_directories(node);
        fs::create_directories(dir / "sys/class/tty" / kernel);
        fs::create_directory_symlink(node, dir / "sys/class/tty" / kernel / "device");
    }
    void Attr(const std::string& at, const std::string& name, const std::string& value) {
        std::ofstream(dir / "sys/devices" / at / name) << value << "\n";
    }
    std::string Rule(const std::string& device) {
        return UdevRuleFor(device, "dialout", (dir / "sys").string());
    }

    fs::path dir;
};

TEST_F(UdevRule, UsbAdapterByItsIdsAndSerialWhateverTheLinkIsCalled) {
    const std::string device = Device("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    Tty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0");
    Attr("pci0000:00/usb1/1-1", "idVendor", "0403");
    Attr("pci0000:00/usb1/1-1", "idProduct", "6001");
    Attr("pci0000:00/usb1/1-1", "serial", "A1B2C3");
    // The root hub above has ids of its own: the nearest parent names the adapter.
    Attr("pci0000:00/usb1", "idVendor", "1d6b");
    Attr("pci0000:00/usb1", "idProduct", "0002");
    EXPECT_EQ(Rule(device),
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
              "ATTRS{serial}==\"A1B2C3\", GROUP=\"dialout\", MODE=\"0660\"");
}

TEST_F(UdevRule, UsbAdapterWithoutSerialNumberByItsIds) {
    const std::string device = Device("ttyACM0", "ird");
    Tty("ttyACM0", "pci0000:00/usb2/2-3/2-3:1.0");
    Attr("pci0000:00/usb2/2-3", "idVendor", "2341");
    Attr("pci0000:00/usb2/2-3", "idProduct", "0043");
    EXPECT_EQ(Rule(device),
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2341\", ATTRS{idProduct}==\"0043\", "
              "GROUP=\"dialout\", MODE=\"0660\"");
}

TEST_F(UdevRule, BuiltInPortByTheKernelNameTheLinkPointsAt) {
    const std::string device = Device("ttyS1", "ird");
    Tty("ttyS1", "platform/serial8250");
    EXPECT_EQ(Rule(device), "SUBSYSTEM==\"tty\", KERNEL==\"ttyS1\", GROUP=\"dialout\", MODE=\"0660\"");
}

TEST_F(UdevRule, DeviceSysfsDoesNotKnowByItsKernelName) {
    const std::string device = Device("ttyX9", "ird");
    EXPECT_EQ(Rule(device), "SUBSYSTEM==\"tty\", KERNEL==\"ttyX9\", GROUP=\"dialout\", MODE=\"0660\"");
}

}  // namespace
