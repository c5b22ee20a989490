#pragma once
// CFuzzOwner: the engine's owner in the fuzz targets. Carries every call out at once on the
// calling thread (the worker's or the target's), records what the engine showed and lets the
// target look at each message box as it appears.
//
// Thread safety: every member takes the owner's lock, except that the box callback runs without
// it (it may read the scripted line).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/downloader_owner.h"

class CFuzzOwner : public IDownloaderOwner {
public:
    // What the engine reads; set while the engine is idle.
    std::string strFilePath;
    // Called for each message box, on the thread that shows it.
    std::function<void(const std::string& text)> onBox;
    // Called for each KillElapsedTimer: every Finish ends with it.
    std::function<void()> onFinish;
    // Called while the engine's user-interface thread waits for the worker to rest.
    std::function<void()> onServe;

    void SetDlgItemText(int nId, const char* text) override;
    std::string GetFilePath() override;
    int ChooseFile() override { return 0; }
    void SetProgressRange(int nUpper) override;
    void SetProgressPos(int nPos) override;
    std::string GetSelectedPort() override { return "fuzz"; }
    int StartElapsedClock() override { return 1; }
    void KillElapsedTimer() override;
    void MessageBox(const char* text, const char* detail) override;
    void ServePendingCalls() override;

    void Clear();
    std::vector<std::string> Boxes() const;
    std::string LastText(int nId) const;
    int ProgressRange() const;
    // The highest retry count the engine showed.
    long MaxRetryShown() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_boxes;
    std::vector<std::pair<int, std::string>> m_lastTexts;
    int m_nRange = -1;
    long m_nMaxRetry = 0;
};
