#pragma once
// CPortSession: one port's transfer, driven for a front end that runs one or many of them. It
// owns the engine and the engine's owner for its port, and does what every front end would
// otherwise do by hand: opens and taps the line, starts the transfer, watches it (its end, the
// deadlines, the line's hang-up and its device node), ends it itself when a deadline passes,
// cancels it with the terminate byte when the user will not wait, lets the last byte leave the
// line, and reports the outcome once. Everything it learns goes to the front end's sink.
//
// Thread contract: the thread that calls Open is the session's (the engine's user-interface
// thread); it alone calls every member but the accessors marked otherwise. The engine's worker
// and the link's tap reach the sink on their own threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "transfer/transfer_outcome.h"

class CDownloader;
class CLoadedImage;
class CSessionOwner;
class ISessionSink;

// What a run whose --timeout passed while a receiver answered says, once.
std::string TimeRanOutMessage(double seconds);

class CPortSession {
public:
    // How long a transfer may take; 0 for no limit. Both count from the moment the front end
    // gives to Service.
    struct Limits {
        double waitSeconds = 0;     // calling a receiver that has not answered
        double timeoutSeconds = 0;  // the whole transfer, answered or not
    };
    // What Service found.
    struct Look {
        bool bRunning = false;  // the transfer still runs
        double dueIn = -1;      // seconds until the session wants a look again; negative: only
                                // when the sink's LineEnded wakes the front end
    };

    // nIndex: the port's place in the sink; strFile: the image the transfers load.
    CPortSession(int nIndex, std::string strPort, std::string strFile, ISessionSink& sink,
                 Limits limits);
    ~CPortSession();
    CPortSession(const CPortSession&) = delete;
    CPortSession& operator=(const CPortSession&) = delete;

    // Reports the start (strDigest: the image file's SHA-256), makes the engine, opens the line
    // and taps it. 1 when the line can carry a transfer; 0 when not (Status says why, and the
    // port's outcome is reported by Conclude).
    int Open(const std::string& strDigest);
    // Starts the transfer on the open line: from image, read and checked once for every port of
    // the run, or without one from the file (the engine's own loading). 1 started; 0 refused
    // (the image, the port: Status).
    int Start(std::shared_ptr<const CLoadedImage> image = nullptr);
    // One look at a running transfer: concludes one that ended, ends one whose deadline passed
    // (counted from since), watches the line. Cheap when nothing happened.
    Look Service(std::chrono::steady_clock::time_point since);
    // The user will not wait: the terminate byte, as the window's Cancel writes it. Nothing when
    // no transfer runs.
    void Cancel();
    // The transfer is over: lets the line's last byte leave, reports the outcome (the engine's,
    // or the session's own when it ended the transfer itself). Once; later calls do nothing.
    void Conclude();
    // Ends the engine and closes its port (the line restored), for the next user of the line.
    void Release();

    bool Running() const { return m_bRunning; }
    // The port's exit status once decided, -1 before.
    int Status() const { return m_nStatus; }
    // How the transfer ended (complete once concluded).
    TransferOutcome Outcome() const { return m_outcome; }
    // Whether a receiver answered on the line.
    bool Answered() const;
    const std::string& Port() const { return m_strPort; }
    // The engine, for the figures a front end shows; null after Release.
    const CDownloader* Engine() const { return m_pEngine.get(); }

private:
    // How the session itself ended a transfer (a deadline), overriding the engine's Stopped.
    struct SessionEnd {
        bool bSet = false;
        TransferOutcome outcome = TransferOutcome::None;
        std::string strText;
    };

    bool PortOpen() const;
    void TapLine();
    void AdvisePort();
    void SayHangUp();
    void WatchLine();
    void EndBySession(bool bTellReceiver, const std::string& detail,
                      const std::string& told = "");

    const int m_nIndex;
    const std::string m_strPort;
    const std::string m_strFile;
    ISessionSink& m_sink;
    const Limits m_limits;
    // The owner outlives its engine (members end in reverse order).
    std::unique_ptr<CSessionOwner> m_pOwner;
    std::unique_ptr<CDownloader> m_pEngine;
    bool m_bRunning = false;
    bool m_bHangUpSaid = false;  // the link's hang-up was reported
    bool m_bVanished = false;    // its device node is gone, and that was said
    bool m_bConcluded = false;   // its outcome has been reported
    SessionEnd m_end;
    TransferOutcome m_outcome = TransferOutcome::None;
    int m_nStatus = -1;
};
