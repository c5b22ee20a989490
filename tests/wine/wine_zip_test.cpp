// The Windows zip as a technician unpacks it: made by CPack from the Windows build into a
// scratch folder, opened, and its programs run from where they were unpacked (stripped, with
// nothing beside them), against the simulator on a pseudo-terminal mapped to a COM name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "sender_checks.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "wine_prefix.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto RUN_TIMEOUT = 90s;
const std::string TOP = "quorvel-" QUORVEL_VERSION "-windows-x86_64";

class WineZip : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!CWinePrefix::Available(QUORVEL_SEND_EXE, reason)) GTEST_SKIP() << reason;
        if (access(QUORVEL_CPACK, X_OK) != 0) GTEST_SKIP() << "no cpack";
        if (access(QUORVEL_PYTHON, X_OK) != 0) GTEST_SKIP() << "no Python to open the zip";
        ASSERT_TRUE(prefix.Create());
    }

    // Runs program with args to its end in a process of its own; its exit status.
    static int Run(CChildProcess& child, const std::string& program,
                   const std::vector<std::string>& args) {
        if (!child.Start(program, args)) return -2;
        return child.Wait(RUN_TIMEOUT);
    }

    // Members end in reverse order: the prefix's server before the simulator's line.
    CIrdSimulator sim;
    CWinePrefix prefix;
    CTestImages scratch;
};

TEST_F(WineZip, UnpackedSenderLoadsAWholeImage) {
    const std::string out = scratch.Dir() + "/package";
    CChildProcess cpack;
    ASSERT_EQ(Run(cpack, QUORVEL_CPACK,
                  {"-G", "ZIP", "--config", QUORVEL_WINDOWS_BUILD_DIR "/CPackConfig.cmake", "-B",
                   out}),
              0)
        << cpack.Out() << cpack.Err();
    const std::string zip = out + "/" + TOP + ".zip";
    ASSERT_TRUE(fs::is_regular_file(zip)) << cpack.Out();

    // Opened by a reader that is not CPack's own, as a technician's unzip would.
    const std::string unpacked = scratch.Dir() + "/unpacked";
    CChildProcess reader;
    ASSERT_EQ(Run(reader, QUORVEL_PYTHON,
                  {"-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "bad = z.testzip()\n"
                   "if bad: sys.exit('corrupt member ' + bad)\n"
                   "print('\\n'.join(sorted(z.namelist())))\n"
                   "z.extractall(sys.argv[2])\n",
                   zip, unpacked}),
              0)
        << reader.Err();
    const std::string names = reader.Out();
    const std::string listing = TOP + "/LICENSES.txt\n" + TOP + "/README-Windows.txt\n" + TOP +
                                "/quorvel-send.exe\n" + TOP + "/quorvel.exe\n";
    EXPECT_EQ(names, listing);

    const fs::path dir = fs::path(unpacked) / TOP;
    for (const char* exe : {"quorvel.exe", "quorvel-send.exe"}) {
        std::ifstream in(dir / exe, std::ios::binary);
        char mz[2] = {};
        in.read(mz, 2);
        EXPECT_TRUE(mz[0] == 'M' && mz[1] == 'Z') << exe << " is no Windows program";
    }
    // The technician's page opens in Notepad as UTF-8 with CRLF lines.
    std::ifstream readme(dir / "README-Windows.txt", std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(readme)), {});
    EXPECT_EQ(page.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(page.find("\r\n"), std::string::npos);
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), std::count(page.begin(), page.end(), '\r'));

    // The unpacked sender alone, with no DLL beside it, loads an image into the receiver.
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    ASSERT_TRUE(prefix.Map("COM7", sim.SlavePath()));
    ASSERT_TRUE(prefix.Start());
    const std::vector<std::uint8_t> data = CTestImages::Pattern(5000);
    const std::string image = scratch.WriteImage("image.auc", data);
    CChildProcess child;
    const int rc = Run(child, prefix.Program(),
                       prefix.Args((dir / "quorvel-send.exe").string(),
                                   {"--port", "COM7", CWinePrefix::WindowsPath(image)}));
    prefix.Stop();
    EXPECT_EQ(rc, 0) << child.Out() << child.Err();
    ExpectSaidOnce(child.Out(), "Download end successfully.", {"Sendig data packet"});
    EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::Success) << sim.Transcript(true);
    ExpectReceiverHolds(sim, data);
}

}  // namespace
