// Engines started from one image read once: whatever happens to the file after it was read and
// checked, every receiver gets the bytes that were read, and no engine holds a copy of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/downloader.h"
#include "transfer/loaded_image.h"

using namespace std::chrono_literals;

namespace {

constexpr int ENGINES = 3;

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Change {
    const char* name;
    // What happens to the file at path between the check and the starts.
    std::function<void(CTestImages&, const std::string& path)> apply;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Change> CHANGES = {
    {"replaced_by_rename",
     [](CTestImages& images, const std::string& path) {
         const std::string other = images.WriteImage("other.auc", CTestImages::Pattern(5000, 7));
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
     }},
    {"rewritten_in_place",
     [](CTestImages& images, const std::string& path) {
         images.WriteImage(path.substr(path.rfind('/') + 1), CTestImages::Pattern(4000, 9));
     }},
    {"removed", [](CTestImages&, const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
};

class SharedImage : public ::testing::TestWithParam<Change> {};

TEST_P(SharedImage, EveryReceiverGetsTheImageThatWasRead) {
    CTestImages images;
    const std::string path = images.WriteImage("image.auc", CTestImages::Pattern(6000, 3));
    const std::vector<std::uint8_t> read = FileBytes(path);
    ImageRefusal refusal;
    std::shared_ptr<const CLoadedImage> image = CLoadedImage::Load(path, refusal);
    ASSERT_TRUE(image) << refusal.message;
    ASSERT_NO_FATAL_FAILURE(GetParam().apply(images, path));
    ASSERT_NE(FileBytes(path), read) << "the change changed nothing";

    std::vector<std::unique_ptr<CIrdSimulator>> sims;
    std::vector<std::unique_ptr<CRecordingOwner>> owners;
    std::vector<std::unique_ptr<CDownloader>> engines;
    for (int i = 0; i < ENGINES; ++i) {
        auto sim = std::make_unique<CIrdSimulator>();
        SimOptions options;
        options.bOnce = true;
        sim->SetOptions(options);
        // Open, not yet answering: no transfer can end before the sharing is looked at.
        ASSERT_TRUE(sim->Open()) << sim->LastError();
        auto owner = std::make_unique<CRecordingOwner>();
        owner->strPort = sim->SlavePath();
        owner->strFilePath = path;  // never consulted: the image is given
        owner->chooser = [] { return std::string(); };
        auto engine = std::make_unique<CDownloader>();
        ASSERT_EQ(engine->Init(owner.get(), sim->SlavePath().c_str()), 1);
        sims.push_back(std::move(sim));
        owners.push_back(std::move(owner));
        engines.push_back(std::move(engine));
    }
    for (auto& engine : engines) ASSERT_EQ(engine->StartTransfer(image), 1);
    // Shared, not copied: each running engine holds the one image.
    EXPECT_EQ(image.use_count(), 1 + ENGINES);
    for (auto& sim : sims) ASSERT_EQ(sim->Start(), 1) << sim->LastError();

    for (int i = 0; i < ENGINES; ++i) {
        ASSERT_EQ(sims[i]->WaitFinished(20s), SimOutcome::Success) << sims[i]->Transcript(true);
        ASSERT_TRUE(engines[i]->WaitIdle(5s));
        EXPECT_EQ(engines[i]->LastResult().outcome, TransferOutcome::Success);
        EXPECT_EQ(sims[i]->Result()->image, read) << "receiver " << i;
        EXPECT_EQ(owners[i]->ChooserCalls(), 0);
        EXPECT_FALSE(engines[i]->HoldsImage());
    }
    EXPECT_EQ(image.use_count(), 1) << "an idle engine keeps nothing of it";
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedImage, ::testing::ValuesIn(CHANGES),
                         [](const auto& row) { return std::string(row.param.name); });

// A port that does not open: the start is refused and the engine lets go of the image.
TEST(SharedImageStart, PortThatDoesNotOpenKeepsNothing) {
    CTestImages images;
    ImageRefusal refusal;
    auto image = CLoadedImage::Load(images.WriteImage("a.auc", CTestImages::Pattern(100)), refusal);
    ASSERT_TRUE(image);
    CRecordingOwner owner;
    owner.strPort = images.Dir() + "/no-such-port";
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, owner.strPort.c_str()), 1);
    EXPECT_EQ(engine.StartTransfer(image), 0);
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::PortNotOpen);
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_FALSE(engine.HoldsImage());
    EXPECT_EQ(image.use_count(), 1);
}

}  // namespace
