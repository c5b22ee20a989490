#pragma once
// CDownloader: the transfer engine. Loads and checks an upgrade image, then runs the byte
// protocol with the receiver on its own worker thread, reporting every step to its owner.
//
// Thread contract:
// - The thread that calls Init is the "user-interface thread". It alone calls Init,
//   StartTransfer, IsIdle, WaitIdle, Cancel, Stop, Finish and the destructor.
// - The worker runs WorkerProc and the protocol steps. It is created parked by Init, released by
//   StartTransfer, and parks again at the end of Finish.
// - Before the user-interface thread acts on a running transfer, the worker is brought to rest:
//   it completes the step it is in and parks, and starts no further step until the next
//   StartTransfer. While it waits for that, the user-interface thread serves the owner's pending
//   calls (IDownloaderOwner::ServePendingCalls), since the worker may be blocked in one.
// - IsIdle and the read-only views below may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "downloader_owner.h"
#include "engine_timings.h"
#include "image_file.h"
#include "loaded_image.h"
#include "messages.h"
#include "protocol.h"
#include "serial/com_port.h"
#include "serial/portability.h"
#include "transfer_outcome.h"
#include "worker_gate.h"

class CDownloader {
public:
    CDownloader();
    virtual ~CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    // Creates the parked worker, goes idle and opens the link on portName (an empty name opens
    // nothing). 1 done, 0 when the worker could not be created ("JTxThread Create Fail"; the
    // link is then left closed).
    int Init(IDownloaderOwner* pOwner, const char* portName);
    // Loads and checks the image named by the owner's path field (or chosen in its chooser),
    // publishes the totals and the estimate, reopens the link on the owner's selected port and
    // releases the worker. 1 started; 0 not started (the engine is idle, nothing was sent).
    int StartTransfer();
    // The same for an image already read and checked (CLoadedImage::Load): the owner's path
    // field and chooser are not consulted and no file is opened; the image is shared, never
    // copied, so every engine of a run sends the same bytes. 1 started, 0 not (the port did
    // not open, or the engine was not idle).
    int StartTransfer(std::shared_ptr<const CLoadedImage> image);
    // Reports the outcome, releases the image, stops the clock, goes idle and parks the worker.
    // From the user-interface thread it first brings the worker to rest. Always 1.
    int Finish();
    // Nonzero when no transfer runs.
    int IsIdle() const;
    // Blocks until no transfer runs or timeout passed; true when idle. Any thread but the
    // worker; a front end whose owner calls wait for its own thread must keep serving them.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // How the last transfer ended, or why the last start was refused. Any thread; complete
    // once the engine is idle.
    TransferResult LastResult() const;
    // The port hung up or vanished since the last transfer started (the adapter was unplugged,
    // the far end closed). Any thread; a front end says so once.
    bool LinkHungUp() const { return m_port.HungUp(); }
    // Formats like printf into the status buffer (127 characters at most) and shows it in
    // IDC_LAST_STATUS.
    void SetStatus(const char* format, ...) QUORVEL_PRINTF(2, 3);

    // The user ends a running transfer: bring the worker to rest, write CMD_TERMINATE_ACK,
    // finish with "Download cancelled.". 1 when a running transfer was cancelled, 0 when the
    // engine was idle by then (nothing written, nothing reported).
    int Cancel();
    // Ends a running transfer without a byte to the receiver (a new image was chosen): bring the
    // worker to rest and finish. 1 when a running transfer was stopped, 0 when it was idle.
    int Stop();
    // Brings the worker to rest for good and ends its thread; no step runs afterwards. The
    // destructor does it too; an owner whose calls the worker needs calls it before it starts
    // to take itself apart. Idempotent.
    void Shutdown();
    // Lets the bytes written so far leave the line before a closing purge could drop them. Only
    // while idle, from the user-interface thread.
    int DrainLink();
    // Hands tap to the link (CComPort::SetTap): it sees every byte of the transfers that follow.
    // Only while idle, from the user-interface thread; 1 set, 0 refused (a transfer runs). The
    // tap runs on the worker, inside the step's Write or ReadChar: while a data packet is
    // written PacketIndex() is still that packet's index, and for the header or a packet
    // DataSize() and LastPacket() hold the image's. Writes from the user-interface thread (the
    // terminate byte of Cancel) reach it on that thread, with the worker at rest.
    int SetLinkTap(CComPort::Tap tap);
    // The saving step and the progress bound of the transfers that follow (engine_timings.h).
    // For tests, which cannot wait 20 minutes. Only while idle; 1 set, 0 refused.
    int SetBounds(const TransferBounds& bounds);

    // Read-only views for front ends and tests. Exact while the worker is at rest; during a
    // transfer a snapshot that may be one step old.
    TransferState State() const { return m_nState.load(); }
    TransferState LastStatus() const { return m_nLastStatus.load(); }
    std::uint32_t Retry() const { return m_nRetry.load(); }
    std::int32_t PacketIndex() const { return m_nPacketIndex.load(); }
    std::uint32_t DataSize() const { return m_nDataSize; }
    std::uint32_t LastPacket() const { return m_nLastPacket; }
    bool HoldsImage() const { return m_pData != nullptr || m_pImage != nullptr; }
    const CComPort& Port() const { return m_port; }
    // The status text a pass in state shows ("" for the end states and STATUS_IDLE); the one
    // home of these texts, for front ends and benchmarks that look for them.
    static const char* StateText(TransferState state);

private:
    // Protocol steps (see protocol.h), run by the worker (Cancel writes its terminate byte with
    // SendCode once the worker is at rest). SendCode and WaitCode: 0 when the state moved, 1 when a
    // retry was counted. SendHeader and SendData: 1 written, 0 not; the state moves either way.
    int SendCode(std::uint8_t code, TransferState next);
    int WaitCode(std::uint8_t expected, TransferState next);
    int SendHeader();
    int SendData();
    // Fills m_packet for m_nPacketIndex from the image (unless it holds that packet already).
    // Always 1.
    int BuildPacket();
    // A wait just moved to a state whose step is one byte: write it now, ahead of the pass that
    // shows the state and counts the step (SendCode then takes its result).
    void AnswerAtOnce();
    // IDC_ACK: the code the wait read.
    void ShowReceived();
    // IDC_LAST_STATUS: a fixed text, as SetStatus("%s", text) shows it.
    void ShowStatus(const char* text);

    static void WorkerProc(CDownloader* pThis);
    void RunPass();
    void RunState();
    int FinishStep(bool bOnWorker);
    void StepBack();
    // The window's loading steps: the file named by the owner (or chosen), its header checked;
    // then the data read into m_pData and the file closed. 1 done, 0 refused (shown).
    int OpenImage(std::uint32_t& dataSize);
    int ReadOpenedImage();
    void LoadFailed(const char* message, const char* detail);
    // The worker's window updates wait in m_updates until FlushUpdates hands them over at once.
    void Show(int nId, std::string text);
    void FlushUpdates();
    void ReleaseReceived();
    void SetResult(TransferOutcome outcome, const std::string& message, const std::string& detail);
    void NoteDataAck();
    void NoteRefusal();
    // The receiver's reply in the current state: one read window of the link, or in the saving
    // wait one failed step's worth of silent windows. 1 with the byte, 0 when none came.
    int ReadReply(unsigned char* place);
    // The host ends the transfer in "Download Fail." with detail as the reason (nothing is
    // written: the receiver gets no byte it did not ask for).
    void EndOutOfStep(std::string detail);
    void CheckProgress(TransferState stepState);
    bool OnWorker() const;
    // From the user-interface thread: returns once the worker is at rest, serving the owner's
    // pending calls meanwhile. The worker stays at rest until the transfer is finished.
    void BringToRest();
    // What the user-interface thread does before it acts on a transfer: true when one runs and
    // its worker is now at rest; false when the engine was idle by then (nothing to act on).
    bool RestUnlessIdle();

    CImageFile m_file;
    IDownloaderOwner* m_pOwner;
    CComPort m_port;
    std::unique_ptr<std::uint8_t[]> m_pData;
    std::shared_ptr<const CLoadedImage> m_pImage;  // instead of m_pData: a run's shared image
    std::uint8_t m_packet[DATA_PACKET_SIZE];
    std::uint8_t m_header[IMAGE_HEADER_SIZE];
    std::atomic<std::int32_t> m_nPacketIndex;
    std::uint32_t m_nDataSize;
    std::uint32_t m_nLastPacket;
    std::atomic<std::uint32_t> m_nRetry;
    std::atomic<TransferState> m_nState;
    std::thread m_hThread;

    // Held per engine rather than once per program: the command line runs several engines.
    std::atomic<TransferState> m_nLastStatus;
    std::atomic<int> m_bLastPacketSent;
    char m_szStatus[128];
    // Set by Cancel so that Finish reports the cancellation rather than a success.
    bool m_bCancelled;
    // What the receiver confirmed: packets acknowledged, and whether the final one was.
    std::atomic<std::uint32_t> m_nPacketsAcked;
    std::atomic<bool> m_bImageComplete;
    // Worker: this transfer's header went out at the receiver's request (it asked for it) and
    // was not refused since. Only then can the acknowledged packets make this image complete: a
    // receiver still inside an earlier session acknowledges packets too, and stores them behind
    // that session's header. They are counted all the same.
    bool m_bHeaderCounts;
    // Worker, for the progress bound: the most packets acknowledged since the last header, and
    // whether that header's acknowledgement came.
    std::uint32_t m_nAckHigh;
    bool m_bHeaderAcked;
    std::chrono::steady_clock::time_point m_lastProgress;
    bool m_bHeardThisPass;  // the step read a byte
    // Worker: this pass's wait moved the state by a received code (m_nReceivedCode).
    bool m_bMovedByCode = false;
    std::uint8_t m_nReceivedCode = 0;
    // Whoever runs steps: an answer AnswerAtOnce wrote for m_answerState, not yet counted.
    bool m_bAnswerWritten = false;
    bool m_bAnswerOk = false;
    TransferState m_answerState = STATUS_IDLE;
    // m_packet holds packet m_nBuiltIndex of the image at m_pBuiltFrom.
    bool m_bPacketBuilt = false;
    std::int32_t m_nBuiltIndex = -1;
    const std::uint8_t* m_pBuiltFrom = nullptr;
    // Worker: consecutive refusals of the packet m_nRefusedIndex.
    std::uint32_t m_nRefusals;
    std::int32_t m_nRefusedIndex;
    std::string m_strEndDetail;  // the host's reason beside the outcome, empty when none
    TransferBounds m_bounds;
    std::uint32_t m_nSavingStepWindows;  // this transfer's
    bool m_bRetryLimit;  // worker: this transfer reached the retry limit
    bool m_bPortGone;    // worker: this transfer's port went away
    mutable std::mutex m_resultMutex;
    TransferResult m_result;
    std::mutex m_endMutex;  // idle is announced under it, so WaitIdle misses no end
    std::condition_variable m_endCv;

    // Whoever runs steps (the worker, or the user-interface thread with the worker at rest).
    std::vector<OwnerUpdate> m_updates;
    CComPort::Tap m_frontTap;
    std::vector<std::uint8_t> m_heldReceived;
    CWorkerGate m_gate;
    bool m_bWorkerQuitting;  // worker only: a wait returned for the end, run no further step
    // Set once by Init before the worker can look at it.
    std::atomic<std::thread::id> m_workerId;
};
