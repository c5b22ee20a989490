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

// Names outside the ANSI code page, given as the program keeps them (UTF-8): this program has
// no manifest, so the A functions would take them in the ANSI code page and miss the file.
TEST_F(ImageFile, NamesOutsideTheCodePageOpen) {
    const char8_t* const names[] = {
        u8"прошивка.auc",            // Cyrillic
        u8"固件升级.auc",            // CJK
        u8"Prüf ordner/Bild ä.auc",  // Latin-1, a space, a folder
    };
    for (const char8_t* name : names) {
        const std::filesystem::path file = dir / std::filesystem::path(name);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "0123456789";
        const std::u8string utf8 = file.u8string();
        CImageFile image;
        EXPECT_EQ(image.Open(std::string(utf8.begin(), utf8.end())), 1)
            << reinterpret_cast<const char*>(utf8.c_str()) << " errno " << image.LastErrno();
        EXPECT_EQ(image.GetLength(), 10);
    }
}

// Past 260 characters the name still opens, whatever the machine's long-path setting.
TEST_F(ImageFile, ALongPathOpens) {
    std::filesystem::path file = dir;
    while (file.native().size() < 300) file /= std::filesystem::path(u8"длинная-folder");
    std::error_code ec;
    std::filesystem::create_directories(LR"(\\?\)" + file.native(), ec);
    ASSERT_FALSE(ec) << ec.message();
    file /= "image.auc";
    std::ofstream(std::filesystem::path(LR"(\\?\)" + file.native()), std::ios::binary) << "abc";
    const std::u8string utf8 = file.u8string();
    CImageFile image;
    ASSERT_EQ(image.Open(std::string(utf8.begin(), utf8.end())), 1) << image.LastErrno();
    EXPECT_EQ(image.GetLength(), 3);
}

}  // namespace
