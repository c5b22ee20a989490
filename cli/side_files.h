#pragma once
// CSideFiles: the files the sender writes besides its report (--trace-file, --log, and any
// other record a run keeps). Before anything is opened each is checked not to be the image, a
// port or another of them: a slip of tab completion (`--trace-file up.auc up.auc`) must cost a
// usage error, never the technician's only copy of the firmware. Each is opened for appending,
// so an earlier run's record is never overwritten, and closed with its failure kept: a record
// that could not be written is said at the end (WriteFailures).
//
// Thread safety: none; the main thread opens and closes, the reporter writes in between.

#include <cstdio>
#include <string>
#include <vector>

class CSideFiles {
public:
    CSideFiles() = default;
    ~CSideFiles();
    CSideFiles(const CSideFiles&) = delete;
    CSideFiles& operator=(const CSideFiles&) = delete;

    // A side file to be: what it holds ("the trace", "the log"), its option and its path. With
    // bOpen false it is only checked (a file another part of the program opens itself, such as
    // the flash record).
    void Add(const std::string& what, const std::string& option, const std::string& path,
             bool bOpen = true);
    // Why the side files cannot be used with this image and these ports, empty when they can.
    // Nothing is opened for it.
    std::string Clash(const std::string& image, const std::vector<std::string>& ports) const;
    // Opens every side file for appending; false with why not in error.
    bool Open(std::string& error);
    // The file of the side file added with option, null when there is none (or not open).
    std::FILE* File(const std::string& option) const;
    // Closes them all; each one whose close failed, as "the log to PATH (reason)", unless the
    // reporter already had a failure for that file (failed: its errno per file, 0 for none).
    std::vector<std::string> Close(const std::vector<std::pair<std::FILE*, int>>& failed);

private:
    struct Side {
        std::string what;
        std::string option;
        std::string path;
        std::FILE* file = nullptr;
        bool bOpen = true;
    };
    std::vector<Side> m_sides;
};

// One failed output as said: "the log to PATH (No space left on device)".
std::string FailedOutput(const std::string& what, const std::string& path, int err);
