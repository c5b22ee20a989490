#pragma once
// A program run by a test: its standard output and error collected as they come, so a test can
// wait for a line, send a signal and take the exit status.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();  // kills a child still running
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Where the child's standard output goes.
    enum class Output {
        Pipe,      // a pipe, read as the child writes
        Terminal,  // a pseudo-terminal, as when a user runs it
        Closed,    // a pipe whose reading end is closed before the child writes (| head -0)
        Held,      // a pipe nobody reads until ReadOutput (a consumer that stalls)
        Full,      // /dev/full: every write fails with ENOSPC, as on a full disk
    };

    // Starts program with args (argv[0] is program). false when it could not be started.
    // extraEnv: NAME=VALUE entries added to this process's environment for the child.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               Output output = Output::Pipe, const std::vector<std::string>& extraEnv = {});
    // Output::Terminal: the terminal's width in columns (0: none given, as a bare pty has).
    void SetTerminalColumns(int nColumns) { m_nColumns = nColumns; }
    // Output::Held: from now on the standard output is read.
    void ReadOutput();
    // Waits until text appears in the standard output; false on timeout or exit.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void Signal(int sig);
    // The exit status, or -1 when the child did not exit in time (it is killed then), or
    // 128 + the signal when a signal ended it.
    int Wait(std::chrono::milliseconds timeout);

    // The child's peak resident memory in KiB, once Wait returned its status.
    long PeakRssKb() const { return m_nPeakRssKb; }

    std::string Out() const;
    std::string Err() const;

private:
    void Collect(int fd, std::string* sink);

    pid_t m_pid = -1;
    int m_terminalHold = -1;  // Output::Terminal: our own hold on the output
    int m_heldOut = -1;       // Output::Held: the unread end of the pipe
    int m_nColumns = 0;       // Output::Terminal: the width given, 0 for none
                         // terminal, so that it ends with the child
    std::thread m_outReader;
    std::thread m_errReader;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_out;
    std::string m_err;
    int m_nOpenStreams = 0;
    long m_nPeakRssKb = 0;
};
