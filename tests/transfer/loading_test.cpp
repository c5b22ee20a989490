// Loading and checking an image at the start of a transfer, with the engine's link on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>

#include "pty_pair.h"
#include "recording_owner.h"
#include "refusal_cases.h"
#include "test_image.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

// Gives each test an engine already initialised on a fresh pty. Nothing answers at the other end
// unless the test does, so a started transfer stays in its connect phase until it is stopped.
class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        // StartTransfer opens the port named here, not the one given to Init, so both are set to
        // the same pty and a test may change this one later.
        owner.strPort = pty.SlavePath();
        ASSERT_EQ(engine.Init(&owner, pty.SlavePath().c_str()), 1);
        ASSERT_TRUE(engine.IsIdle());
    }

    // True when another program could take the file for itself right now.
    static bool FileIsFree(const std::string& path) {
        // A flock lock belongs to the open file description, so this second open conflicts with a
        // lock the engine holds even though both are in one process. LOCK_NB makes a conflict
        // return at once, and close drops the lock just taken. A file that cannot be opened counts
        // as not free.
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    // Members are destroyed in reverse order: the engine goes before the owner it reports to and
    // the pty it writes to.
    CPtyPair pty;
    CRecordingOwner owner;
    CDownloader engine;
    CTestImages images;
};

class RefusedImage : public Loading, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedImage, ShowsItsMessageAndLeavesTheEngineIdleWithNothingHeld) {
    const RefusalCase& c = GetParam();
    owner.strFilePath = c.make(images);
    // Counted after the image is made and the port is open, so a difference can come only from
    // StartTransfer.
    const int descriptors = OpenDescriptorCount();

    EXPECT_EQ(engine.StartTransfer(), 0);

    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{c.message});
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_FALSE(engine.HoldsImage());
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the image file was left open";
    EXPECT_TRUE(FileIsFree(owner.strFilePath));
    EXPECT_EQ(owner.ChooserCalls(), 0);
    EXPECT_TRUE(pty.ReceiveAll(80ms).empty()) << "a refused image must send nothing";
}

std::vector<std::uint8_t> Bytes(std::uint32_t n) {
    return CTestImages::Pattern(n);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RefusedImage, ::testing::ValuesIn(ImageRefusalCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Loading, TooLargeImageIsRefusedBeforeTotalsArePublished) {
    // One byte over the limit is the smallest size to refuse. The sparse file carries that size
    // without its data being written, and the empty total shows that the check comes before the
    // window is updated.
    owner.strFilePath = images.WriteSparse("huge.auc", MAGIC_IRD_UPGRADE, MAX_IMAGE_DATA_SIZE + 1);
    EXPECT_EQ(engine.StartTransfer(), 0);
    EXPECT_TRUE(owner.Texts(IDC_TOTAL_BYTES).empty());
}

TEST_F(Loading, EmptyPathRunsTheChooserAndCancellingShowsNothing) {
    owner.strFilePath = "";
    // An empty string from the chooser means the user cancelled.
    owner.chooser = [] { return std::string(); };
    EXPECT_EQ(engine.StartTransfer(), 0);
    EXPECT_EQ(owner.ChooserCalls(), 1);
    EXPECT_TRUE(owner.Boxes().empty());
    EXPECT_TRUE(engine.IsIdle());
    // No box, but the result says the image was refused (a front end maps it to its status).
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::ImageRefused);
}

TEST_F(Loading, VanishedFileRunsTheChooserWithoutMessage) {
    owner.strFilePath = images.Dir() + "/gone.auc";
    const std::string good = images.WriteImage("good.auc", Bytes(1500));
    owner.chooser = [&] { return good; };
    EXPECT_EQ(engine.StartTransfer(), 1);
    EXPECT_EQ(owner.ChooserCalls(), 1);
    EXPECT_TRUE(owner.Boxes().empty());
    // Stop returns 1 because it ended a running transfer, which proves that the chosen file was
    // loaded and started.
    EXPECT_EQ(engine.Stop(), 1);
}

// Opening a FIFO for reading waits for a writer: the window's thread would freeze in it.
TEST_F(Loading, FifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = images.Dir() + "/pipe.auc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    owner.strFilePath = fifo;
    owner.chooser = [] { return std::string(); };
    // StartTransfer runs on its own thread so that a blocked open shows as a timeout here instead
    // of hanging the test.
    auto started = std::async(std::launch::async, [&] { return engine.StartTransfer(); });
    if (started.wait_for(20s) != std::future_status::ready) {
        // Free the hung open so the suite can go on, then fail.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // The writer stays open until StartTransfer has returned. The wait is needed in any case,
        // since the future from std::async would block in its destructor when FAIL leaves the
        // test.
        started.wait();
        if (writer >= 0) close(writer);
        FAIL() << "StartTransfer waited for a writer on the FIFO";
    }
    EXPECT_EQ(started.get(), 0);
    EXPECT_EQ(owner.ChooserCalls(), 1) << "a FIFO cannot be opened as an image";
    EXPECT_TRUE(engine.IsIdle());
}

// A port that does not open starts nothing: the window stays idle for another choice.
TEST_F(Loading, PortThatDoesNotOpenStartsNoTransfer) {
    owner.strFilePath = images.WriteImage("good.auc", Bytes(1500));
    // The path lies in this test's own directory, where nothing creates such a file, so the open
    // fails on any machine.
    owner.strPort = images.Dir() + "/no-such-port";
    EXPECT_EQ(engine.StartTransfer(), 0);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{owner.strPort + " Open Error!"});
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_FALSE(engine.HoldsImage());
    const TransferResult result = engine.LastResult();
    EXPECT_EQ(result.outcome, TransferOutcome::PortNotOpen);
    EXPECT_EQ(result.strMessage, owner.strPort + " Open Error!");
    EXPECT_NE(result.strDetail.find("No such file"), std::string::npos) << result.strDetail;
    // Calls still queued for the owner are served first; otherwise a status text waiting there
    // would escape the check below.
    owner.ServePendingCalls();
    EXPECT_TRUE(owner.Texts(IDC_LAST_STATUS).empty()) << "no status claims a call";
}

TEST_F(Loading, FileHeldByAnotherProgramRunsTheChooser) {
    const std::string held = images.WriteImage("held.auc", Bytes(10));
    // This descriptor stands in for the other program: its exclusive lock conflicts with the
    // engine's own open of the file. The chooser then returns the same path, and the second
    // failure ends in a box, not in another round of choosing.
    int fd = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    owner.strFilePath = held;
    owner.chooser = [&] { return held; };  // the user picks the same, still held, file
    EXPECT_EQ(engine.StartTransfer(), 0);
    EXPECT_EQ(owner.ChooserCalls(), 1);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Open Error!"});
    close(fd);
}

// Another reader (a second sender, a checksum tool) under a shared lock is no writer: the image
// loads while it reads, and it may go on reading while the image is loaded.
TEST_F(Loading, FileReadByAnotherProgramUnderASharedLockStarts) {
    const std::string read = images.WriteImage("read.auc", Bytes(10));
    int fd = open(read.c_str(), O_RDONLY);
    // Shared locks can be held together, so a start without the chooser shows that the engine does
    // not demand the file for itself alone.
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    owner.strFilePath = read;
    EXPECT_EQ(engine.StartTransfer(), 1);
    EXPECT_EQ(owner.ChooserCalls(), 0);
    EXPECT_TRUE(owner.Boxes().empty());
    EXPECT_EQ(engine.Stop(), 1);
    close(fd);
}

TEST_F(Loading, ChosenFileThatCannotBeOpenedIsAnOpenError) {
    owner.strFilePath = "";
    owner.chooser = [&] { return images.Dir() + "/missing.auc"; };
    EXPECT_EQ(engine.StartTransfer(), 0);
    ASSERT_EQ(owner.Boxes(), std::vector<std::string>{"Open Error!"});
    EXPECT_FALSE(owner.Events().back().detail.empty()) << "the system's reason goes beside it";
}

// The range is the size divided by 1021, rounded down, plus one: 1500 gives 1 + 1 = 2, 65536 gives
// 64 + 1 = 65, and an empty image still gives 1. The expected text is minutes and seconds, and
// minutes are not carried into hours: 134:14 is 8054 seconds.
struct TotalsCase {
    std::uint32_t size;
    std::uint32_t magic;
    int range;
    const char* expected;
};

class Totals : public Loading, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(Totals, PublishesRangeSizeAndEstimateThenStarts) {
    const TotalsCase c = GetParam();
    // Above ten million bytes the file is sparse, which spares generating and writing the pattern;
    // its data reads as zeros. In the table below this applies to the largest image alone.
    owner.strFilePath = c.size > 10'000'000 ? images.WriteSparse("big.auc", c.magic, c.size)
                                            : images.WriteImage("img.auc", Bytes(c.size), c.magic);
    const int descriptors = OpenDescriptorCount();
    ASSERT_EQ(engine.StartTransfer(), 1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the file is closed before the transfer runs";
    EXPECT_FALSE(engine.IsIdle());
    EXPECT_TRUE(engine.HoldsImage());

    auto events = owner.Events();
    // The size must be asserted before events[0] is read. The range has to be the first event, so
    // that the progress bar is scaled before anything else is shown.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, OwnerEvent::Range);
    EXPECT_EQ(events[0].nId, c.range);
    EXPECT_EQ(owner.LastText(IDC_TOTAL_BYTES), std::to_string(c.size));
    EXPECT_EQ(owner.LastText(IDC_EXPECTED), c.expected);

    // The worker runs: the first connect request reaches the line.
    auto bytes = pty.Receive(1, 1s);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], CMD_CONNECT_REQ);

    // Nobody answered the connect request, so the transfer is still running and Stop reports that
    // it ended one. The image buffer must be gone by the time Stop returns.
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_FALSE(engine.HoldsImage());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Totals,
                         ::testing::Values(TotalsCase{1500, MAGIC_IRD_UPGRADE, 2, "00:02"},
                                           TotalsCase{1500, MAGIC_BOOT_UPGRADE, 2, "00:02"},
                                           TotalsCase{0, MAGIC_IRD_UPGRADE, 1, "00:02"},
                                           TotalsCase{65536, MAGIC_IRD_UPGRADE, 65, "00:09"},
                                           TotalsCase{1000000, MAGIC_BOOT_UPGRADE, 980, "02:01"},
                                           TotalsCase{MAX_IMAGE_DATA_SIZE, MAGIC_IRD_UPGRADE, 65536,
                                                      "134:14"}));

TEST_F(Loading, TransferReopensTheLinkOnThePortSelectedAtThatMoment) {
    CPtyPair other;
    ASSERT_TRUE(other.Ok());
    // Init has already opened the fixture's pty, so changing the owner's port now shows which of
    // the two StartTransfer uses.
    owner.strPort = other.SlavePath();
    owner.strFilePath = images.WriteImage("img.auc", Bytes(100));
    ASSERT_EQ(engine.StartTransfer(), 1);
    auto bytes = other.Receive(1, 1s);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], CMD_CONNECT_REQ);
    EXPECT_TRUE(pty.ReceiveAll(80ms).empty()) << "nothing goes to the port opened at Init";
    engine.Stop();
}

// After a port that did not open, the user picks another and sends again: it starts.
TEST_F(Loading, AnotherPortAfterOneThatDidNotOpenStarts) {
    owner.strPort = images.Dir() + "/no-such-port";
    owner.strFilePath = images.WriteImage("img.auc", Bytes(3000));
    EXPECT_EQ(engine.StartTransfer(), 0);
    // The failed start also gives up the link that Init had opened: the port ends up Invalid and
    // does not fall back to the earlier pty.
    EXPECT_EQ(engine.Port().State(), CComPort::HandleState::Invalid);
    EXPECT_EQ(engine.Stop(), 0) << "there is no transfer to stop";
    EXPECT_TRUE(pty.ReceiveAll(80ms).empty());

    owner.strPort = pty.SlavePath();
    // Clear removes the open error recorded above, so the empty box list below speaks for the
    // second start alone.
    owner.Clear();
    ASSERT_EQ(engine.StartTransfer(), 1);
    const std::vector<unsigned char> bytes = pty.Receive(1, 1s);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], CMD_CONNECT_REQ);
    EXPECT_TRUE(owner.Boxes().empty());
    engine.Stop();
}

// With no transfer running both calls return 0, and Cancel must not send the terminate byte it
// writes when it ends a running one.
TEST_F(Loading, StopWhileIdleDoesNothing) {
    EXPECT_EQ(engine.Stop(), 0);
    EXPECT_EQ(engine.Cancel(), 0);
    EXPECT_TRUE(owner.Boxes().empty());
    EXPECT_TRUE(pty.ReceiveAll(50ms).empty());
}

}  // namespace
