/*
 * Launches a program with posix_spawn and gathers what it prints on background threads, one for
 * each stream being read. Start sets up the descriptors, Collect appends to the text buffers under
 * the mutex, and WaitForOutput sleeps on the condition variable until the wanted text is there.
 * Wait reaps the child and joins the readers before it returns an exit status, so Out and Err are
 * complete by then.
 */
#include "child_process.h"


#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The child dies first and our hold on the terminal goes next: a reader blocked in read ends only
// once the writing side is closed, and the joins would hang before that.
CChildProcess::~CChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_terminalHold >= 0) close(m_terminalHold);
    if (m_heldOut >= 0) close(m_heldOut);
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          Output output, const std::vector<std::string>& extraEnv) {
    int out[2], err[2];
    if (output == Output::Terminal) {
        out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) return false;
        const char* slave = ptsname(out[0]);
        if (slave == nullptr) return false;
        out[1] = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[1] < 0) return false;
        // A second slave descriptor outlives the close of out[1] below, so the child's exit alone
        // does not hang up the terminal while output is still unread.
        m_terminalHold = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_nColumns > 0) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = static_cast<unsigned short>(m_nColumns);
            ioctl(out[0], TIOCSWINSZ, &size);
        }
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == Output::Full)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // dup2 clears close-on-exec on the copy only, so the child keeps its standard streams and none
    // of the other descriptors opened here.
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra entries come first, so a lookup that takes the first match prefers them to
    // inherited ones. The pointers are taken only after the vector stops growing, since a
    // reallocation would invalidate them.
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
    std::vector<char*> env;
    for (std::string& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a writing end, the readers would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        m_pid = -1;
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Set before any reader starts, because Collect counts it down as each stream ends.
    m_nOpenStreams = 2;
    if (output == Output::Closed || output == Output::Full) {
        close(out[0]);
        m_nOpenStreams = 1;
    } else if (output == Output::Held) {
        m_heldOut = out[0];
    } else {
        m_outReader = std::thread(&CChildProcess::Collect, this, out[0], &m_out);
    }
    m_errReader = std::thread(&CChildProcess::Collect, this, err[0], &m_err);
    return true;
}

void CChildProcess::ReadOutput() {
    if (m_heldOut < 0) return;
    m_outReader = std::thread(&CChildProcess::Collect, this, m_heldOut, &m_out);
    // Collect closes the descriptor from here on, so the destructor must not.
    m_heldOut = -1;
}

void CChildProcess::Collect(int fd, std::string* sink) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        // The lock covers the append but not the blocking read, so callers can look at the text
        // while the child is silent.
        std::lock_guard<std::mutex> lock(m_mutex);
        sink->append(buffer, static_cast<size_t>(n));
        m_cv.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nOpenStreams--;
    m_cv.notify_all();
}

bool CChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The search covers everything collected so far, so text that came before the call, or split
    // over two reads, is found. The second find tells a match from a timeout or from both streams
    // having ended.
    return m_cv.wait_for(lock, timeout, [&] {
        return m_out.find(text) != std::string::npos || m_nOpenStreams == 0;
    }) && m_out.find(text) != std::string::npos;
}

void CChildProcess::Signal(int sig) {
    // After a reap m_pid is -1, which kill would take as every process it may signal.
    if (m_pid > 0) kill(m_pid, sig);
}

int CChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        rusage usage{};
        const pid_t r = wait4(m_pid, &status, WNOHANG, &usage);
        if (r == m_pid) m_nPeakRssKb = usage.ru_maxrss;
        if (r == m_pid) break;
        // Checked after the poll, so even a zero timeout notices a child that has already exited.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_pid = -1;
    if (m_terminalHold >= 0) {
        // Let the reader drain what the child wrote, then hang the terminal up to end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(m_terminalHold);
        m_terminalHold = -1;
    }
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string CChildProcess::Out() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out;
}

std::string CChildProcess::Err() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
}
