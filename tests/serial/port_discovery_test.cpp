// Discovery must find the machine's ports without opening a single device: every tty node
// is watched with inotify (watching opens nothing) while List runs.

#include "serial/port_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pty_pair.h"

namespace {

// Entries starting with a dot are dropped, which covers "." and "..". A directory that cannot be
// opened gives an empty list, not an error.
std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* d = readdir(dir)) {
            if (d->d_name[0] != '.') names.push_back(d->d_name);
        }
        closedir(dir);
    }
    return names;
}

// Returns the first line without its newline, or an empty string when the file is missing or
// unreadable. Callers take empty to mean that there is no such attribute.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(PortDiscovery, ListsWithoutOpeningAnyDevice) {
    // Non-blocking is essential: when listing opens nothing the queue is empty, and a blocking
    // read would hang the test in exactly the case that should pass.
    int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    std::map<int, std::string> watches;
    for (const std::string& name : DirNames("/dev")) {
        // /dev/tty is any process's controlling terminal, opened all the time by others.
        if (name.compare(0, 3, "tty") != 0 || name == "tty") continue;
        struct stat st {};
        std::string path = "/dev/" + name;
        // Major 1 is /dev/null and friends: what a guarded run mounts over the real ttyS nodes.
        if (lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) == 1)
            continue;
        // Adding a watch can fail, for example on a node this user may not read. Such nodes are
        // left out, and the assertion below requires at least one watch to remain.
        int wd = inotify_add_watch(watcher, path.c_str(), IN_OPEN);
        if (wd >= 0) watches[wd] = path;
    }
    ASSERT_FALSE(watches.empty()) << "no tty device to watch";
    // The watcher's own proof that it sees a terminal being opened: a pty slave, opened after
    // the listing.
    CPtyPair probe;
    ASSERT_TRUE(probe.Ok());
    // This watch is not entered in the map, so an open of the probe during the listing would be
    // reported as "?".
    ASSERT_GE(inotify_add_watch(watcher, probe.SlavePath().c_str(), IN_OPEN), 0);

    CPortDiscovery::List();

    // The alignment lets the buffer's start be read as an inotify_event through the cast below.
    alignas(inotify_event) char buf[4096];
    std::vector<std::string> opened;
    // With no events queued, read returns -1 and the loop below does not run, leaving opened
    // empty.
    ssize_t n = read(watcher, buf, sizeof buf);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        opened.push_back(watches.count(event->wd) ? watches[event->wd] : "?");
        // Records vary in size: a fixed header followed by len bytes of name, so the step must
        // include both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_TRUE(opened.empty()) << "opened while listing: " << ::testing::PrintToString(opened);

    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    int fd = open(probe.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    // Without this, an empty list above could also mean that the watcher reports nothing at all. A
    // missed open would make read return -1 here.
    EXPECT_GT(read(watcher, buf, sizeof buf), 0) << "the watcher missed an open";
    close(watcher);
}

TEST(PortDiscovery, EveryEntryIsARealSerialDevice) {
    std::vector<SerialPortInfo> ports = CPortDiscovery::List();
    std::set<std::string> seen;
    for (const SerialPortInfo& port : ports) {
        SCOPED_TRACE(port.strDevice);
        struct stat st {};
        ASSERT_EQ(stat(port.strDevice.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // insert reports false in second when the path is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(seen.insert(port.strDevice).second) << "listed twice";

        // Takes what follows the last slash, so "/dev/ttyUSB0" becomes "ttyUSB0", the name used
        // under /sys/class/tty.
        const std::string name = port.strDevice.substr(port.strDevice.rfind('/') + 1);
        // Never a virtual terminal, the console, ptmx or a pty.
        EXPECT_TRUE(name.compare(0, 3, "tty") != 0 || name.size() == 3 ||
                    !std::isdigit(static_cast<unsigned char>(name[3])));
        EXPECT_NE(name, "console");
        EXPECT_NE(name, "ptmx");
        EXPECT_EQ(port.strDevice.find("/dev/pts/"), std::string::npos);
        // A UART that did not answer is not a port.
        std::string type = ReadLine("/sys/class/tty/" + name + "/type");
        // A device without a type attribute reads as empty and passes; only an explicit "0" is
        // refused.
        if (!type.empty()) {
            EXPECT_NE(type, "0");
        }
        // Its sysfs entry has a parent device.
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(("/sys/class/tty/" + name).c_str(), resolved), nullptr);
        EXPECT_EQ(std::string(resolved).find("/devices/virtual/"), std::string::npos);

        if (!port.strById.empty()) {
            // 18 is the length of the prefix "/dev/serial/by-id/".
            EXPECT_EQ(port.strById.compare(0, 18, "/dev/serial/by-id/"), 0) << port.strById;
            ASSERT_NE(realpath(port.strById.c_str(), resolved), nullptr);
            // The by-id link must lead back to this same entry. Since realpath resolves every
            // link, strDevice has to be the final node's path, not another alias.
            EXPECT_EQ(std::string(resolved), port.strDevice);
        }
        if (!port.strVendorId.empty()) {
            EXPECT_EQ(port.strVendorId.size(), 4u);
        }
        if (!port.strProductId.empty()) {
            EXPECT_EQ(port.strProductId.size(), 4u);
        }
    }
    // The list must already be in DeviceOrder when List returns it; nothing is sorted here.
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
        return CPortDiscovery::DeviceOrder(a.strDevice, b.strDevice);
    }));
}

// Cross-check with sysfs read by hand: every on-board UART whose type is not 0 is listed, and
// none whose type is 0.
TEST(PortDiscovery, OnBoardUartsFollowTheirSysfsType) {
    std::vector<SerialPortInfo> ports = CPortDiscovery::List();
    std::set<std::string> listed;
    for (const SerialPortInfo& port : ports) listed.insert(port.strDevice);
    int checked = 0;
    for (const std::string& name : DirNames("/sys/class/tty")) {
        if (name.compare(0, 4, "ttyS") != 0) continue;
        std::string type = ReadLine("/sys/class/tty/" + name + "/type");
        struct stat st {};
        // Ports without a type attribute or a /dev node are passed over, since neither expectation
        // can be applied to them.
        if (type.empty() || stat(("/dev/" + name).c_str(), &st) != 0) continue;
        ++checked;
        // count on a set gives 0 or 1, so one comparison covers both directions: type "4" expects
        // 1, type "0" expects 0.
        EXPECT_EQ(listed.count("/dev/" + name), type != "0" ? 1u : 0u) << name << " type " << type;
    }
    // Reports a skip, so that a machine where nothing was compared does not look like a pass.
    if (checked == 0) GTEST_SKIP() << "this machine has no ttyS ports in sysfs";
}

struct OrderCase {
    const char* a;
    const char* b;
    bool bLess;
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.a << " < " << c.b;
}

class DeviceOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DeviceOrderTest, NumbersCompareByValue) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(CPortDiscovery::DeviceOrder(c.a, c.b), c.bLess);
}

// Plain string order would put "/dev/ttyUSB10" before "/dev/ttyUSB2", because '1' sorts before
// '2'; by value, 2 comes before 10. A name with no number precedes the same name with one.
// "ttyUSB01" and "ttyUSB1" have equal values yet still get a fixed order, tested both ways round,
// and a name is not less than itself, as std::sort requires.
const OrderCase ORDER_CASES[] = {
    {"/dev/ttyUSB2", "/dev/ttyUSB10", true}, {"/dev/ttyUSB10", "/dev/ttyUSB2", false},
    {"/dev/ttyS0", "/dev/ttyS1", true},      {"/dev/ttyS9", "/dev/ttyS10", true},
    {"/dev/ttyACM0", "/dev/ttyS0", true},    {"/dev/ttyS0", "/dev/ttyUSB0", true},
    {"/dev/ttyUSB0", "/dev/ttyUSB0", false}, {"/dev/ttyUSB", "/dev/ttyUSB0", true},
    {"/dev/ttyUSB01", "/dev/ttyUSB1", true}, {"/dev/ttyUSB1", "/dev/ttyUSB01", false},
};

INSTANTIATE_TEST_SUITE_P(Names, DeviceOrderTest, ::testing::ValuesIn(ORDER_CASES));

TEST(DeviceOrder, SortsAMixedList) {
    std::vector<std::string> names = {"/dev/ttyUSB10", "/dev/ttyS1", "/dev/ttyACM0",
                                      "/dev/ttyUSB2",  "/dev/ttyS0", "/dev/ttyUSB0"};
    // Passes DeviceOrder straight to std::sort, so it must work as a comparator on std::string as
    // well as on the literals above. The prefixes group first, ACM, S, then USB, and numbers order
    // the names within each group.
    std::sort(names.begin(), names.end(), CPortDiscovery::DeviceOrder);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1",
                                               "/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

}  // namespace
