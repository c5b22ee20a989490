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

    // Starts program with args (argv[0] is program). With bTerminal its standard output is a
    // pseudo-terminal, as when a user runs it. false when it could not be started.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               bool bTerminal = false);
    // Waits until text appears in the standard output; false on timeout or exit.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void Signal(int sig);
    // The exit status, or -1 when the child did not exit in time (it is killed then), or
    // 128 + the signal when a signal ended it.
    int Wait(std::chrono::milliseconds timeout);

    std::string Out() const;
    std::string Err() const;

private:
    void Collect(int fd, std::string* sink);

    pid_t m_pid = -1;
    int m_terminalHold = -1;  // our own hold on the output terminal, so that it ends with the child
    std::thread m_outReader;
    std::thread m_errReader;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_out;
    std::string m_err;
    int m_nOpenStreams = 0;
};
