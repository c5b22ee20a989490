/*
 * Builds upgrade image files in a directory that each object makes for itself and removes when it
 * is destroyed. Header and Pattern produce the bytes, and every file is then written by WriteRaw,
 * including the sparse one, which is lengthened afterwards. A caller may pair any header with any
 * data, so a test can make an image whose size field disagrees with its contents. A directory or
 * file that cannot be made aborts the whole test program.
 */
#include "test_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "transfer/upgrade_image.h"

namespace {

// A test that cannot write its images would fail later for a reason that hides this one.
[[noreturn]] void Fatal(const std::string& what) {
    std::fprintf(stderr, "CTestImages: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace

CTestImages::CTestImages() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/quorvel-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) Fatal("cannot make " + tmpl);
    m_dir = tmpl;
}

CTestImages::~CTestImages() {
    // With an error_code, remove_all reports a file system error there instead of throwing out of
    // the destructor.
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::uint8_t> CTestImages::Pattern(std::uint32_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The lowest bit of this generator merely alternates, so the byte comes from bits 16 to
        // 23.
        data[i] = static_cast<std::uint8_t>((x >> 16) ^ i);
    }
    return data;
}

std::vector<std::uint8_t> CTestImages::Header(std::uint32_t magic, std::uint32_t dataSize) {
    std::vector<std::uint8_t> header(IMAGE_HEADER_SIZE);
    for (std::uint32_t i = 0; i < IMAGE_HEADER_SIZE; ++i)
        header[i] = static_cast<std::uint8_t>(0xA0 + i);
    // These two fields overwrite part of the filler, so they must come after the loop.
    WriteLe32(header.data() + IMAGE_MAGIC_OFFSET, magic);
    WriteLe32(header.data() + IMAGE_SIZE_OFFSET, dataSize);
    return header;
}

std::string CTestImages::Write(const std::string& name, const std::vector<std::uint8_t>& header,
                               const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> all = header;
    all.insert(all.end(), data.begin(), data.end());
    return WriteRaw(name, all);
}

std::string CTestImages::WriteImage(const std::string& name, const std::vector<std::uint8_t>& data,
                                    std::uint32_t magic) {
    return Write(name, Header(magic, static_cast<std::uint32_t>(data.size())), data);
}

std::string CTestImages::WriteRaw(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = m_dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Fatal("cannot write " + path);
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write, and because
    // buffered bytes may fail only when flushed.
    if (std::fclose(f) != 0 || !written) Fatal("cannot write " + path);
    return path;
}

std::string CTestImages::WriteSparse(const std::string& name, std::uint32_t magic,
                                     std::uint32_t dataSize) {
    std::string path = WriteRaw(name, Header(magic, dataSize));
    // The size is widened before the addition, so a dataSize near 4 GiB does not wrap.
    if (truncate(path.c_str(), static_cast<off_t>(dataSize) + IMAGE_HEADER_SIZE) != 0)
        Fatal("cannot extend " + path);
    return path;
}

int OpenDescriptorCount() {
    // The count includes the dot entries and the descriptor opendir itself holds, so compare two
    // counts instead of reading one as a total.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}
