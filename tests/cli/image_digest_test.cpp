// The image's digest: what it is, how often the image is hashed, and that a run calls its
// receiver before the digest is ready while its report still starts with it.
#include "cli/image_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console_reporter.h"
#include "cli/console_sink.h"
#include "cli/console_wake.h"
#include "cli/image_info.h"
#include "pty_pair.h"
#include "session/port_session.h"
#include "test_image.h"
#include "transfer/sha256.h"

namespace {

using namespace std::chrono_literals;

// sha256sum's word on a file: another implementation than the one under test.
std::string Sha256Sum(const std::string& path) {
    const std::string command = "sha256sum '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char out[128] = {};
    const size_t n = std::fread(out, 1, sizeof out - 1, pipe);
    pclose(pipe);
    return std::string(out, n).substr(0, 64);
}

// Holds the hashing thread until the test lets it go.
class CLatch {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bOpen; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

TEST(ImageDigest, IsTheWholeFilesSha256) {
    CTestImages images;
    // Empty, a part of a block, several packets with a short last one.
    for (std::uint32_t size : {0u, 3u, 5000u}) {
        const std::string path = images.WriteImage("d" + std::to_string(size) + ".auc",
                                                   CTestImages::Pattern(size, size + 7));
        CImageInfo info;
        ASSERT_EQ(info.Load(path), 1) << info.Message();
        const std::string expected = Sha256Sum(path);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(info.FileDigest(), expected) << size;
        EXPECT_NE(info.Sending("x").find(expected), std::string::npos);
    }
}

TEST(ImageDigest, TheImageIsHashedOnceHoweverOftenTheDigestIsAsked) {
    CTestImages images;
    const std::uint32_t size = 300'000;
    const std::string path = images.WriteImage("once.auc", CTestImages::Pattern(size));
    const std::uint64_t before = CSha256::BytesTaken();
    {
        CImageInfo info;
        ASSERT_EQ(info.Load(path), 1);
        // What a run asks for: the report's line and its start records, the flash record.
        (void)info.Sending("once.auc");
        (void)info.FileDigest();
        (void)info.FileDigest();
        EXPECT_TRUE(info.DigestReady());
    }
    EXPECT_EQ(CSha256::BytesTaken() - before, size + IMAGE_HEADER_SIZE);
}

TEST(ImageDigest, ARefusedImageHasNoneAndStartsNoHashing) {
    CTestImages images;
    const std::string path = images.WriteRaw("short.auc", {1, 2, 3});
    const std::uint64_t before = CSha256::BytesTaken();
    CImageInfo info;
    EXPECT_EQ(info.Load(path), 0);
    EXPECT_EQ(info.FileDigest(), "");
    EXPECT_TRUE(info.DigestReady());
    EXPECT_EQ(CSha256::BytesTaken(), before);
}

// The run's own wiring (quorvel-send's): the report waits for the digest, the line does not.
TEST(ImageDigest, TheReceiverIsCalledBeforeTheDigestIsReadyAndTheReportStartsWithIt) {
    CTestImages images;
    const std::string path = images.WriteImage("big.auc", CTestImages::Pattern(200'000));
    CLatch latch;
    CImageInfo image;
    ASSERT_EQ(image.Load(path, [&latch] { latch.Wait(); }), 1);

    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    char outPath[] = "/tmp/quorvel-digest-XXXXXX";
    const int fd = mkstemp(outPath);
    ASSERT_GE(fd, 0);
    unlink(outPath);
    std::FILE* out = fdopen(fd, "w+");
    ASSERT_NE(out, nullptr);

    CConsoleWake wake(1);
    ASSERT_TRUE(wake.Open());
    CConsoleReporter::Extras extras;
    extras.awaitImage = [&image](std::string& strDigest, std::string& strSending) {
        strDigest = image.FileDigest();
        strSending = image.Sending("big.auc");
    };
    {
        CConsoleReporter reporter(ReportMode::Json, {pty.SlavePath()}, out, stderr, extras,
                                  "test");
        CConsoleSink sink(reporter, wake);
        CPortSession session(0, pty.SlavePath(), path, sink, {});
        ASSERT_EQ(session.Open(""), 1);
        ASSERT_EQ(session.Start(image.Image()), 1);

        // The first connect request is on the line while the digest is held back, and
        // nothing of the report is written yet.
        const std::vector<unsigned char> calls = pty.Receive(1, 10s);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), CMD_CONNECT_REQ);
        EXPECT_FALSE(image.DigestReady());
        std::fflush(out);
        EXPECT_EQ(std::ftell(out), 0);

        latch.Open();
        session.StopCalling();
        session.Conclude();
        session.Release();
        reporter.Close();
    }
    std::fflush(out);
    std::rewind(out);
    std::vector<std::string> lines;
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) lines.emplace_back(line);
    std::fclose(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().find("\"event\":\"start\""), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("\"file_sha256\":\"" + Sha256Sum(path) + "\""),
              std::string::npos)
        << lines.front();
    EXPECT_NE(lines.back().find("\"event\":\"outcome\""), std::string::npos) << lines.back();
}

}  // namespace
