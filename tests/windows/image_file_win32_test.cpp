// The image file on Windows: opened without sharing, read, positioned, measured.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/image_file.h"

namespace {

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() /
            ("quorvel-image-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "image.auc").string();
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 300; ++i) out.put(static_cast<char>(i));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
    std::string path;
};

TEST_F(ImageFile, ReadsPositionsAndMeasures) {
    CImageFile file;
    ASSERT_EQ(file.Open(path), 1);
    EXPECT_EQ(file.GetLength(), 300);
    ASSERT_EQ(file.Seek(64), 1);
    std::vector<unsigned char> bytes(400);
    EXPECT_EQ(file.Read(bytes.data(), 400), 236);  // up to the end
    EXPECT_EQ(bytes[0], 64);
    EXPECT_EQ(bytes[235], 299 & 0xFF);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
}

// Readers share the image (a second sender, a checksum tool); a writer is kept out while it is
// loaded, and a file still open for writing is not loaded half-made.
TEST_F(ImageFile, OtherReadersShareItWritersAreKeptOut) {
    CImageFile first;
    ASSERT_EQ(first.Open(path), 1);
    CImageFile second;
    EXPECT_EQ(second.Open(path), 1);
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    EXPECT_FALSE(writer.is_open());
    first.Close();
    second.Close();
}

TEST_F(ImageFile, AFileOpenForWritingIsRefused) {
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    CImageFile file;
    EXPECT_EQ(file.Open(path), 0);
    EXPECT_EQ(file.LastErrno(), EWOULDBLOCK);
    writer.close();
    EXPECT_EQ(file.Open(path), 1);
}

TEST_F(ImageFile, MissingFilesAndDirectoriesAreNoImage) {
    CImageFile file;
    EXPECT_EQ(file.Open((dir / "none.auc").string()), 0);
    EXPECT_EQ(file.LastErrno(), ENOENT);
    EXPECT_EQ(file.Open(dir.string()), 0);
    EXPECT_FALSE(file.IsOpen());
}

}  // namespace
