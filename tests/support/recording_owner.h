#pragma once
// A test owner for the engine: records every call in order and answers the engine's questions
// from fields the test sets.
//
// Served by a thread, the worker's calls behave as the window's do: they are queued for the
// owner's thread and the worker waits until each has been carried out; ServePendingCalls carries
// them out inline on the thread that waits for the worker to rest. With CreatorThread the test's
// own thread is that thread, as the window's event loop is: it must Pump while it waits, and
// while it is inside Cancel or Stop only the engine's rest can serve the calls. That is the
// arrangement in which a careless rest deadlocks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/downloader_owner.h"
#include "transfer/owner_call_queue.h"

struct OwnerEvent {
    enum Kind { Text, Range, Pos, ClockStart, ClockStop, Box } kind;
    int nId = 0;       // control id for Text, value for Range and Pos
    std::string text;  // Text and Box
    std::string detail;
};

class CRecordingOwner : public IDownloaderOwner {
public:
    enum class Serving { Inline, OwnThread, CreatorThread };
    explicit CRecordingOwner(Serving serving = Serving::Inline);
    ~CRecordingOwner() override;

    // What the engine reads.
    std::string strFilePath;
    std::string strPort = "COM1";
    // The chooser: returns the path to put into the path field, or empty to cancel.
    std::function<std::string()> chooser;

    void SetDlgItemText(int nId, const char* text) override;
    std::string GetFilePath() override;
    int ChooseFile() override;
    void SetProgressRange(int nUpper) override;
    void SetProgressPos(int nPos) override;
    std::string GetSelectedPort() override;
    int StartElapsedClock() override;
    void KillElapsedTimer() override;
    void MessageBox(const char* text, const char* detail) override;
    void ServePendingCalls() override;

    // Observations.
    std::vector<OwnerEvent> Events() const;
    std::vector<std::string> Texts(int nId) const;  // every text set on nId, in order
    std::string LastText(int nId) const;
    std::vector<std::string> Boxes() const;
    int ChooserCalls() const;
    // Waits until KillElapsedTimer has been called n times in all: every transfer's end calls it
    // once, before its outcome is shown (wait for the engine's idle for that).
    bool WaitForFinishes(int n, std::chrono::milliseconds timeout);
    // Waits until a message box with this text has been shown.
    bool WaitForBox(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until some text set on nId satisfies pred.
    bool WaitForText(int nId, const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout);
    void Clear();
    // CreatorThread: serves queued calls until pred holds or the time is up.
    bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    void Record(OwnerEvent event);
    // Runs fn on the owner's thread when served, else inline.
    void Carry(const std::function<void()>& fn);
    void ServeLoop();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<OwnerEvent> m_events;
    int m_nFinishes = 0;
    int m_nChooserCalls = 0;

    Serving m_serving;
    std::atomic<bool> m_bStop{false};
    COwnerCallQueue m_calls;  // the window's own queue: the test's thread is its owner thread
    std::thread m_server;
};
