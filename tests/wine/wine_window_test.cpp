// The Win32 window (tests/windows/window_win32_test.cpp) under Wine, one case per run, each in a
// scratch prefix: the project's receiver simulator answers on the pty mapped to COM10, and COM1,
// which the window opens at start, is a pty held here that never answers and must never receive
// a byte. The window's side checks its controls; this side checks the line.
//
// Wine runs these on its null display driver (the template prefix sets it): the dialog manager,
// the controls, timers, message boxes and the About box all work without an X server.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "child_process.h"
#include "pty_pair.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "wine_prefix.h"

using namespace std::chrono_literals;

namespace {

constexpr auto RUN_TIMEOUT = 150s;
// As the window's side expects it: 30 packets.
constexpr std::uint32_t IMAGE_SIZE = 30000;

enum class LineCheck {
    None,       // the window never starts a transfer: the simulator hears nothing
    Delivered,  // the image arrives whole and identical
    Cancelled,  // the last byte to the receiver is the terminate byte 0xED
    Abandoned,  // the transfer stops without a terminate byte, part of the image sent
    Unanswered,  // the first packet went out, and no other: the receiver's replies were noise
};

// A receiver of a case's own beyond the pacing.
using SimSetup = void (*)(SimOptions& options);

// Saves for 1.5 s before it asks to terminate: the clock has ticked by the outcome.
void SlowSave(SimOptions& options) {
    options.nSaveDelayMs = 1500;
}

// Answers every packet with more unrecognised bytes than the retry limit allows.
void NoiseForAcks(SimOptions& options) {
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind != SimLogEntry::Packet) return std::nullopt;
        return std::vector<std::uint8_t>(1600, 0x41);
    };
}

struct WindowCase {
    const char* szName;  // the window's case, Window.<name>
    LineCheck check;
    bool bPaced;             // the line at 115200 baud, so that a command meets the data phase
    bool bOpensCom1 = true;  // the window comes up, and opens COM1 as it starts
    SimSetup setup = nullptr;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.szName;
}

class WineWindow : public ::testing::TestWithParam<WindowCase> {
protected:
    void SetUp() override {
        std::string reason;
        if (!CWinePrefix::Available(QUORVEL_WINDOWS_TESTS "/window_tests.exe", reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(com1.Ok());
        ASSERT_TRUE(prefix.Create());
    }

    // Members end in reverse order: the prefix's server before the lines' far ends.
    CPtyPair com1;
    CIrdSimulator sim;
    CWinePrefix prefix;
    CTestImages images;
    CChildProcess child;
};

TEST_P(WineWindow, CaseAndTheLine) {
    const WindowCase& c = GetParam();
    SimOptions options;
    options.bOnce = true;
    if (c.bPaced) options.nBaud = 115200;
    if (c.setup != nullptr) c.setup(options);
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    ASSERT_TRUE(prefix.Map("COM1", com1.SlavePath()));
    ASSERT_TRUE(prefix.Map("COM10", sim.SlavePath()));
    ASSERT_TRUE(prefix.Start());
    // Every open of COM1's pty shows as an event on its device node.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, com1.SlavePath().c_str(), IN_OPEN), 0);

    const std::vector<std::uint8_t> data = CTestImages::Pattern(IMAGE_SIZE);
    const std::string image = images.WriteImage("image.auc", data);
    const std::string other = images.WriteImage("other.auc", CTestImages::Pattern(100, 7));
    // Another product's magic number: the window refuses it before the port is touched.
    const std::string refused =
        images.WriteImage("refused.auc", CTestImages::Pattern(1500), 0x00252104);

    ASSERT_TRUE(child.Start(
        prefix.Program(),
        prefix.Args(QUORVEL_WINDOWS_TESTS "/window_tests.exe",
                    {std::string("--gtest_filter=Window.") + c.szName, "--gtest_brief=1"},
                    {"QUORVEL_WINDOW_PORT=COM10", "QUORVEL_WINDOW_COM1=silent-pty",
                     "QUORVEL_WINDOW_IMAGE=" + CWinePrefix::WindowsPath(image),
                     "QUORVEL_WINDOW_OTHER=" + CWinePrefix::WindowsPath(other),
                     "QUORVEL_WINDOW_REFUSED=" + CWinePrefix::WindowsPath(refused),
                     "QUORVEL_WINDOW_PROGRAM=" + CWinePrefix::WindowsPath(QUORVEL_WINDOW_EXE)})));
    const int rc = child.Wait(RUN_TIMEOUT);
    // The server goes only now that the program has exited, and before the lines' far ends.
    prefix.Stop();
    ASSERT_EQ(rc, 0) << child.Out() << child.Err();
    // A case that matched nothing would pass without running.
    EXPECT_NE(child.Out().find("1 test"), std::string::npos) << child.Out();
    EXPECT_EQ(child.Out().find("SKIPPED"), std::string::npos) << child.Out();

    // The window opens COM1 at start and never writes to it.
    char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    close(watch);
    if (c.bOpensCom1)
        EXPECT_GT(n, 0) << "the window did not open COM1";
    else
        EXPECT_LE(n, 0) << "COM1 was opened";
    EXPECT_TRUE(com1.ReceiveAll().empty());

    const std::vector<SimLogEntry> log = sim.Log();
    auto fromHost = [&](SimLogEntry::Kind kind, std::uint8_t code) {
        return std::count_if(log.begin(), log.end(), [&](const SimLogEntry& e) {
            return e.dir == SimDir::HostToIrd && e.kind == kind &&
                   (kind != SimLogEntry::Code || e.code == code);
        });
    };
    switch (c.check) {
        case LineCheck::None:
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [](const SimLogEntry& e) {
                                        return e.dir == SimDir::HostToIrd &&
                                               e.kind != SimLogEntry::Note;
                                    }),
                      0)
                << sim.Transcript(true);
            break;
        case LineCheck::Delivered: {
            ASSERT_EQ(sim.WaitFinished(30s), SimOutcome::Success) << sim.Transcript(true);
            const auto result = sim.Result();
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->bVerified) << result->strVerify;
            std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_IRD_UPGRADE, IMAGE_SIZE);
            expected.insert(expected.end(), data.begin(), data.end());
            EXPECT_EQ(result->image, expected);
            break;
        }
        case LineCheck::Cancelled: {
            EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::CancelledByHost) << sim.Transcript(true);
            auto last = std::find_if(log.rbegin(), log.rend(), [](const SimLogEntry& e) {
                return e.dir == SimDir::HostToIrd && e.kind != SimLogEntry::Note;
            });
            ASSERT_NE(last, log.rend());
            EXPECT_EQ(last->kind, SimLogEntry::Code);
            EXPECT_EQ(last->code, CMD_TERMINATE_ACK) << sim.Transcript(true);
            break;
        }
        case LineCheck::Abandoned:
            EXPECT_EQ(fromHost(SimLogEntry::Code, CMD_TERMINATE_ACK), 0) << sim.Transcript(true);
            EXPECT_GE(fromHost(SimLogEntry::Packet, 0), 3) << sim.Transcript(true);
            EXPECT_LT(sim.Current().counters.nPacketsAccepted, 30u);
            break;
        case LineCheck::Unanswered: {
            // The window never took the noise for an acknowledgement: one packet, sent again.
            std::vector<std::uint32_t> indexes;
            for (const SimLogEntry& e : log)
                if (e.dir == SimDir::HostToIrd && e.kind == SimLogEntry::Packet)
                    indexes.push_back(e.nIndex);
            ASSERT_FALSE(indexes.empty()) << sim.Transcript(true);
            EXPECT_EQ(std::count(indexes.begin(), indexes.end(), indexes.front()),
                      static_cast<std::ptrdiff_t>(indexes.size()))
                << sim.Transcript(true);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WineWindow,
    ::testing::Values(
        WindowCase{"TemplateControlsFrameAndTabOrder", LineCheck::None, false},
        WindowCase{"InitialisationFillsThePortListSetsIconsAndMenuAndFocusesOk", LineCheck::None,
                   false},
        WindowCase{"PortListKeepsComOneToFourFirstAndFoundPortsInTheirOrder", LineCheck::None,
                   false},
        WindowCase{"ClockTicksAsTheTimerComesAndOtherTimersChangeNothing", LineCheck::None, false},
        WindowCase{"WholeTransferShowsCountersBarClockAndTheOutcome", LineCheck::Delivered, true},
        WindowCase{"ClockStopsBeforeTheOutcomeBoxAndStaysWhileItWaits", LineCheck::Delivered,
                   false, true, &SlowSave},
        WindowCase{"RefusedStartsLeaveTheirMessageInTheStatusField", LineCheck::Delivered, false},
        WindowCase{"RetryLimitLeavesItsMessageInTheStatusField", LineCheck::Unanswered, false,
                   true, &NoiseForAcks},
        WindowCase{"SendWithNoFileRunsTheChooserThenTheTransfer", LineCheck::Delivered, false},
        WindowCase{"SendWhileBusySaysNowTransferingAndChangesNothing", LineCheck::Delivered, true},
        WindowCase{"OpenDuringATransferEndsItSilentlyAndShowsTheNewPath", LineCheck::Abandoned,
                   true},
        WindowCase{"CancelDuringATransferSaysCancelledThenCloses", LineCheck::Cancelled, true},
        WindowCase{"OkWhileIdleClosesWithThePortFieldSaved", LineCheck::None, false},
        WindowCase{"CancelWhileIdleClosesAtOnce", LineCheck::None, false},
        WindowCase{"CloseBoxDuringATransferStopsTheWorkerAndCloses", LineCheck::Abandoned, true},
        WindowCase{"AboutBoxFromTheSystemMenuWhileATransferGoesOn", LineCheck::Delivered, true},
        WindowCase{"OtherSystemCommandsGetTheDefaultProcessing", LineCheck::None, false},
        WindowCase{"SocketsLayerFailureShowsItsMessageAndNoWindow", LineCheck::None, false, false},
        WindowCase{"StartUpRecordsTheStartDirectory", LineCheck::None, false},
        WindowCase{"ProgramFileCarriesTheVersionRecordAndStartsTheWindow", LineCheck::None, false},
        WindowCase{"ProgressRangeHoldsTheLargestImagesPacketCount", LineCheck::None, false},
        WindowCase{"FiguresFitTheirFieldsUpToTheLargestImage", LineCheck::None, false},
        WindowCase{"PathAndPortKeepTheirEndsInViewAndShowWholeInATip", LineCheck::None, false},
        WindowCase{"StartUpPortErrorComesCentredOverTheShownWindow", LineCheck::None, false, false},
        WindowCase{"CtrlOOpensAndCtrlReturnSends", LineCheck::None, false},
        WindowCase{"CyrillicFileNameIsShownAndSent", LineCheck::Delivered, false},
        WindowCase{"CjkFileNameIsShownAndSent", LineCheck::Delivered, false},
        WindowCase{"ProgramStartedWithAUnicodeFileShowsItsName", LineCheck::None, false},
        WindowCase{"EveryFieldHasItsAccessibleName", LineCheck::None, false}),
    [](const auto& p) { return std::string(p.param.szName); });

}  // namespace
