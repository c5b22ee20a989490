/*
 * Checks how a port name becomes a device path, and how a redirection changes that. The fixture
 * first clears the redirections, so its tests see the built-in mapping, and afterwards puts the
 * guard back because the table is shared by the whole process. The table of names goes through
 * ComIndex and DevicePath; the later tests change the table with Redirect and read it back, the
 * last one from several threads at once.
 */
#include "serial/port_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "serial_guard.h"

namespace {

// Redirections are process-wide. These tests look at the map's own names (nothing is opened
// here), then hand the ports back to the test programs' guard.
class PortMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) CPortMap::Redirect(n, "");
    }
    void TearDown() override { RestoreComGuard(); }
};

// Before any test has run, no COM name reaches the machine's own ports.
TEST(SerialGuard, ComNamesStartAtTheGuardDevice) {
    // A plain TEST, not the fixture, since SetUp would clear the very redirections looked at here.
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n)
        EXPECT_EQ(CPortMap::DevicePath("COM" + std::to_string(n)), GUARD_DEVICE);
}

struct NameCase {
    const char* name;
    int nIndex;
    const char* device;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) {
    return os << '"' << c.name << '"';
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class PortNameTest : public PortMapTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PortNameTest, MapsToDevice) {
    const NameCase& c = GetParam();
    // Index 0 means the name is none of the four, and DevicePath then returns it unchanged. The
    // match is exact: lower case, a trailing space or a further digit all miss.
    EXPECT_EQ(CPortMap::ComIndex(c.name), c.nIndex);
    EXPECT_EQ(CPortMap::DevicePath(c.name), c.device);
}

const NameCase NAME_CASES[] = {
    {"COM1", 1, "/dev/ttyS0"},
    {"COM2", 2, "/dev/ttyS1"},
    {"COM3", 3, "/dev/ttyS2"},
    {"COM4", 4, "/dev/ttyS3"},
    {"COM0", 0, "COM0"},
    {"COM5", 0, "COM5"},
    {"COM10", 0, "COM10"},
    {"COM", 0, "COM"},
    {"com1", 0, "com1"},
    {"COM1 ", 0, "COM1 "},
    {"/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
    {"/dev/pts/7", 0, "/dev/pts/7"},
    {"", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Names, PortNameTest, ::testing::ValuesIn(NAME_CASES));

TEST_F(PortMapTest, RedirectMovesOnlyThatPortAndEmptyRestores) {
    CPortMap::Redirect(3, "/dev/pts/42");
    EXPECT_EQ(CPortMap::DevicePath("COM3"), "/dev/pts/42");
    EXPECT_EQ(CPortMap::DevicePath("COM2"), "/dev/ttyS1");
    EXPECT_EQ(CPortMap::DevicePath("COM4"), "/dev/ttyS3");
    // The index comes from the name alone, so a redirection leaves it as it was.
    EXPECT_EQ(CPortMap::ComIndex("COM3"), 3);

    CPortMap::Redirect(3, "/dev/pts/43");
    EXPECT_EQ(CPortMap::DevicePath("COM3"), "/dev/pts/43");

    CPortMap::Redirect(3, "");
    EXPECT_EQ(CPortMap::DevicePath("COM3"), "/dev/ttyS2");
}

TEST_F(PortMapTest, RedirectOutsideTheFourIsIgnored) {
    CPortMap::Redirect(0, "/dev/pts/1");
    CPortMap::Redirect(5, "/dev/pts/1");
    CPortMap::Redirect(-1, "/dev/pts/1");
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) {
        std::string name = "COM" + std::to_string(n);
        EXPECT_EQ(CPortMap::DevicePath(name), "/dev/ttyS" + std::to_string(n - 1));
    }
    EXPECT_EQ(CPortMap::DevicePath("COM5"), "COM5");
}

// Tests and the window redirect while a worker opens: a reader sees one whole path or the
// other, never a torn or empty one.
TEST_F(PortMapTest, ConcurrentRedirectAndLookup) {
    // The two paths differ in length (209 and 309 characters) and in their fill, so a mixture of
    // both equals neither.
    const std::string a = "/dev/pts/" + std::string(200, 'a');
    const std::string b = "/dev/pts/" + std::string(300, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) CPortMap::Redirect(2, i % 2 ? a : b);
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string path = CPortMap::DevicePath("COM2");
                // The built-in path counts as good too: a reader may look before the writer's
                // first Redirect.
                if (path != a && path != b && path != "/dev/ttyS1") ++bad;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
