/*
 * Holds the list of extra output files through a run: they are added, checked against the image,
 * the ports and one another, opened for appending, and closed with their failures collected. Clash
 * has to be asked before Open, since it opens nothing itself and Open does not repeat the check. A
 * null file pointer marks an entry that is not open, and Open, Close and the destructor all go by
 * it.
 */
#include "side_files.h"

#include <cerrno>
#include <cstring>

#include "file_identity.h"
#include "printable.h"

// Closes whatever Close has not; Close sets each pointer to null, so no file is closed twice. A
// failure here is not reported.
CSideFiles::~CSideFiles() {
    for (Side& side : m_sides)
        if (side.file != nullptr) std::fclose(side.file);
}

void CSideFiles::Add(const std::string& what, const std::string& option, const std::string& path,
                     bool bOpen) {
    m_sides.push_back(Side{what, option, path, nullptr, bOpen});
}

std::string CSideFiles::Clash(const std::string& image,
                              const std::vector<std::string>& ports) const {
    for (size_t i = 0; i < m_sides.size(); ++i) {
        const Side& side = m_sides[i];
        const std::string named = side.option + " " + Printable(side.path);
        if (side.path == image || SameFile(side.path, image))
            return named + " is the image itself: writing there would destroy it";
        for (const std::string& port : ports) {
            if (IsPortDevice(side.path, port))
                return named + " is the port " + Printable(port) + ": give a file of its own";
        }
        // Comparing only with earlier entries checks each pair once: with three files, 1 against
        // 0, then 2 against 0 and 1. The message therefore names the later option first.
        for (size_t j = 0; j < i; ++j) {
            const Side& other = m_sides[j];
            if (side.path == other.path || SameFile(side.path, other.path))
                return named + " is the file of " + other.option + " as well: give each its own";
        }
    }
    return "";
}

bool CSideFiles::Open(std::string& error) {
    for (Side& side : m_sides) {
        // Entries that are already open are skipped, so a repeated call opens only the remaining
        // ones.
        if (side.file != nullptr || !side.bOpen) continue;
        errno = 0;
        side.file = std::fopen(side.path.c_str(), "a");
        if (side.file == nullptr) {
            error = "cannot write " + FailedOutput(side.what, side.path, errno != 0 ? errno : EIO);
            // Files opened before the failing one stay open until Close or the destructor.
            return false;
        }
    }
    return true;
}

std::FILE* CSideFiles::File(const std::string& option) const {
    for (const Side& side : m_sides)
        if (side.option == option) return side.file;
    return nullptr;
}

std::vector<std::string> CSideFiles::Close(const std::vector<std::pair<std::FILE*, int>>& failed) {
    std::vector<std::string> said;
    for (Side& side : m_sides) {
        if (side.file == nullptr) continue;
        int err = 0;
        // An error met while writing takes precedence over the result of fclose, which can succeed
        // although earlier text was lost.
        for (const auto& [file, fileErr] : failed)
            if (file == side.file && fileErr != 0) err = fileErr;
        errno = 0;
        // fclose writes what is left and closes: a disk that filled up or an NFS server that
        // refuses only tells here.
        const bool bClosed = std::fclose(side.file) == 0;
        if (err == 0 && !bClosed) err = errno != 0 ? errno : EIO;
        side.file = nullptr;
        if (err != 0) said.push_back(FailedOutput(side.what, side.path, err));
    }
    return said;
}

std::string FailedOutput(const std::string& what, const std::string& path, int err) {
    return what + " to " + Printable(path) + " (" + std::strerror(err) + ")";
}
