#pragma once
// CConsoleSink: the command-line sender's side of its port sessions. Events go to the reporter,
// which writes them out on its own thread; the lines' comings and goings go to the wake, which
// holds the last word on them when the user will not wait.
//
// Thread safety: as ISessionSink asks; the reporter and the wake are safe from any thread.

#include "console_reporter.h"
#include "console_wake.h"
#include "session/session_sink.h"

class CConsoleSink : public ISessionSink {
public:
    CConsoleSink(CConsoleReporter& reporter, CConsoleWake& wake)
        : m_reporter(reporter), m_wake(wake) {}

    void Report(int nIndex, TransferEvent event) override {
        m_reporter.Report(nIndex, std::move(event));
    }
    std::int64_t Micros() const override { return m_reporter.Micros(); }
    void LineOpened(int nIndex, std::intptr_t handle) override {
        m_wake.Attach(static_cast<std::size_t>(nIndex), handle);
    }
    void LineReleased(int nIndex) override { m_wake.Detach(static_cast<std::size_t>(nIndex)); }
    void LineEnded(int) override { m_wake.NotifyEnd(); }
    void TerminateSent(int nIndex) override {
        m_wake.NoteTerminateSent(static_cast<std::size_t>(nIndex));
    }
    std::timed_mutex& LineLock(int nIndex) override {
        return m_wake.CancelLock(static_cast<std::size_t>(nIndex));
    }

private:
    CConsoleReporter& m_reporter;
    CConsoleWake& m_wake;
};
