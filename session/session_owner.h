#pragma once
// CSessionOwner: the engine's owner for one port session (CPortSession). It has no window:
// every owner call becomes a TransferEvent for the front end's sink. How the transfer
// ended is not read from the texts here: the engine tells (CDownloader::LastResult). The bytes
// on the line come from the link's tap (CLineDecoder), which also says when the receiver
// answered (NoteAnswered).
//
// Thread contract: the owner calls of IDownloaderOwner come from the engine's worker and from
// the front end's thread; they are carried out inline (no call waits for another thread), so
// ServePendingCalls has nothing to do. The accessors may be called from any thread.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "transfer/downloader_owner.h"
#include "transfer_event.h"

class CDownloader;
class ISessionSink;

class CSessionOwner : public IDownloaderOwner {
public:
    // nIndex: this port's place in the sink, which is told every event, the end of a transfer
    // (the engine stops its clock) and a line that hung up.
    CSessionOwner(int nIndex, std::string strPort, std::string strFile, ISessionSink& sink);

    // The engine this owner serves, for the figures it shows (retries, totals). Set once,
    // before the engine's Init.
    void SetEngine(const CDownloader* pEngine) { m_pEngine = pEngine; }

    // IDownloaderOwner
    void SetDlgItemText(int nId, const char* text) override;
    std::string GetFilePath() override;
    int ChooseFile() override;
    void SetProgressRange(int nUpper) override;
    void SetProgressPos(int nPos) override;
    std::string GetSelectedPort() override;
    int StartElapsedClock() override;
    void KillElapsedTimer() override;
    void MessageBox(const char* text, const char* detail) override;

    const std::string& Port() const { return m_strPort; }
    // The engine stopped its clock: the transfer has ended (or is ending).
    bool Ended() const { return m_bEnded.load(); }
    // A receiver code came in: somebody answers on this line. From the tap.
    void NoteAnswered() { m_bAnswered = true; }
    bool Answered() const { return m_bAnswered.load(); }
    // A message of the front end's own (a port that went away, advice, a deadline ran out);
    // a refusal refuses the run (a console writes it to its error stream).
    void Note(const std::string& text, const std::string& detail, bool bRefusal = false);
    // The front end ends the transfer itself and says why in its own words: the engine's
    // status and box for that end ("Download cancelled.") would contradict them.
    void HoldEngineWords() { m_bHoldEngineWords = true; }

private:
    void Emit(TransferEvent event);

    const int m_nIndex;
    const std::string m_strPort;
    const std::string m_strFile;
    ISessionSink& m_sink;
    const CDownloader* m_pEngine = nullptr;

    std::mutex m_mutex;
    std::string m_strStatus;              // the text of the pass that runs
    std::set<std::string> m_reported;     // status texts reported already
    std::atomic<bool> m_bStarted{false};  // the worker has shown a status: the transfer runs
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bAnswered{false};
    std::atomic<bool> m_bHangUpTold{false};  // the front end was told of the hang-up
    std::atomic<bool> m_bHoldEngineWords{false};
};
