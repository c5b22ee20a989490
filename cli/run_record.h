#pragma once
// CRunRecord: the sender's side of the flash record (--record, --history): a row for each
// port's transfer, begun when it starts and ended with the figures its view holds, and the
// history listed. The Windows build has no record; there Open and PrintHistory say so.
//
// Thread contract: one thread (the sender's main) calls every member.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

class CImageInfo;
class CPortView;

class CRunRecord {
public:
    // What --record takes for the per-user file.
    static constexpr const char* DEFAULT_TARGET = "default";

    CRunRecord();
    ~CRunRecord();  // commits what is queued; a reachable server gets a short while for it
    CRunRecord(const CRunRecord&) = delete;
    CRunRecord& operator=(const CRunRecord&) = delete;

    // strTarget: DEFAULT_TARGET, a file, or a postgresql:// URI. 1 done; 0 with strError.
    int Open(const std::string& strTarget, std::string& strError);
    bool IsOpen() const;
    // Transfers that killed runs had left "started", marked interrupted by Open.
    int InterruptedAtOpen() const;
    // The transfer on port nIndex started at tStart (the epoch: now); each call a new row for
    // that port. Waits for the image's digest.
    void Begin(int nIndex, const std::string& strPort, const std::string& strFile,
               const CImageInfo& image, std::chrono::system_clock::time_point tStart = {});
    // It has ended: its figures and exit status.
    void End(int nIndex, const CPortView& view, int nExitStatus);
    // Waits until every row so far is committed; 1 done, 0 with strError.
    int WaitCommitted(std::string& strError);

    // --history: the record of strTarget listed to out ("text", "json" or "csv"); the exit
    // status (0, or 64 with the reason on err).
    static int PrintHistory(const std::string& strTarget, const std::string& strSince,
                            const std::string& strPort, const std::string& strFormat,
                            std::FILE* out, std::FILE* err);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};
