#pragma once
// CConsoleOwner: the engine's owner for one port of the command-line sender. It has no window:
// every owner call becomes a TransferEvent for the shared CConsoleReporter, and the owner keeps
// what the sender needs to decide its exit status. The bytes on the line are not inferred here:
// they come from the link's tap (CLineDecoder).
//
// Thread contract: the owner calls of IDownloaderOwner come from the engine's worker and from
// the sender's main thread; they are carried out inline (no call waits for another thread), so
// ServePendingCalls has nothing to do. The accessors may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "downloader_owner.h"
#include "transfer_event.h"

class CConsoleReporter;
class CConsoleWake;

class CConsoleOwner : public IDownloaderOwner {
public:
    // nIndex: this port's place in the reporter. pWake: told when the engine stops its clock at
    // the end of a transfer (null: nobody).
    CConsoleOwner(int nIndex, std::string strPort, std::string strFile, CConsoleReporter* pReporter,
                  CConsoleWake* pWake);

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
    // The exit status the messages so far call for, -1 while none was shown.
    int ExitStatus() const;
    // The text of the message that decided ExitStatus, empty while none.
    std::string Outcome() const;
    // The link showed its open error for this owner's port.
    bool PortFailed() const { return m_bPortFailed.load(); }
    // The engine stopped its clock: the transfer has ended (or is ending).
    bool Ended() const { return m_bEnded.load(); }
    // The receiver answered the connect request at least once.
    bool Answered() const { return m_bAnswered.load(); }
    // A message that changes no outcome (a port that went away, advice).
    void Note(const std::string& text, const std::string& detail);
    // Sets the outcome from the sender itself (--wait ran out, signal before the start).
    void SetOutcome(int nExitStatus, const std::string& text, const std::string& detail);

private:
    void Emit(TransferEvent event);
    void OnRetryText(std::uint32_t nRetry);
    void Decide(int nExitStatus, const std::string& text);

    const int m_nIndex;
    const std::string m_strPort;
    const std::string m_strFile;
    CConsoleReporter* const m_pReporter;
    CConsoleWake* const m_pWake;

    mutable std::mutex m_mutex;
    std::string m_strStatus;           // the text of the pass that runs
    std::set<std::string> m_reported;  // status texts reported already
    std::uint32_t m_nPacketCount = 0;  // from the progress range
    std::uint32_t m_nTotalBytes = 0;
    int m_nExitStatus = -1;
    std::string m_strOutcome;
    std::atomic<bool> m_bPortFailed{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bAnswered{false};
};
