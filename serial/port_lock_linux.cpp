/*
 * Finds out whether another process uses a serial device, by lock files and by a scan of /proc.
 * Lock creates its file in the first directory that takes it and records the path in g_held;
 * Unlock and UnlockAll delete a file only while it still holds this process's pid. LockedByOther
 * and Lock both rely on ReadPid and Alive to tell a live holder from a stale file, and Describe
 * turns the pid found into text for the caller. OpenedByOther needs no lock file, since it
 * compares device numbers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "port_lock.h"

namespace {

// The pseudo-terminal slaves' majors (UNIX98: 136 to 143) and /dev/ptmx.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned PTMX_MINOR = 2;

// g_dirsMutex guards g_dirs and g_heldMutex guards g_held. No function holds both at once, so
// there is no locking order to keep.
std::mutex g_dirsMutex;
std::vector<std::string> g_dirs;  // empty: the default
std::atomic<bool> g_bPtysExempt{true};
std::mutex g_heldMutex;
std::vector<std::string> g_held;  // the lock files this process wrote and still holds

std::string LockPath(const std::string& dir, const std::string& device) {
    return dir + "/" + CPortLock::LockName(device);
}

// The pid a lock file holds (minicom's ten ASCII digits); 0 when it holds none.
pid_t ReadPid(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as holding no pid.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    // Zeroed and read one byte short, so strtol always meets a terminator; it skips the leading
    // blanks.
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 only tests for the process, and EPERM means it exists under another user. Pid 0 must be
// ruled out first, because kill(0, 0) addresses the caller's own process group and would succeed.
bool Alive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

std::string CPortLock::LockName(const std::string& device) {
    std::string path = device;
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) != nullptr) path = resolved;
    const std::string dev = "/dev/";
    if (path.compare(0, dev.size(), dev) == 0) {
        path = path.substr(dev.size());
    } else {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
        path = path.substr(path.rfind('/') + 1);
    }
    for (char& c : path)
        if (c == '/') c = '_';
    return "LCK.." + path;
}

std::vector<std::string> CPortLock::LockDirs() {
    std::lock_guard<std::mutex> lock(g_dirsMutex);
    if (!g_dirs.empty()) return g_dirs;
    return {"/run/lock", "/var/lock"};
}

void CPortLock::SetLockDirs(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lock(g_dirsMutex);
    g_dirs = std::move(dirs);
}

bool CPortLock::LockedByOther(const std::string& device, std::string& holder) {
    for (const std::string& dir : LockDirs()) {
        const std::string path = LockPath(dir, device);
        struct stat st {};
        // A missing file is passed over here, so a pid of 0 below means a file that yields no pid,
        // and that one is removed. A file with our own pid is neither reported nor removed.
        if (lstat(path.c_str(), &st) != 0) continue;
        const pid_t pid = ReadPid(path);
        if (Alive(pid) && pid != getpid()) {
            holder = Describe(pid);
            return true;
        }
        // A dead holder's file would keep minicom and its kind out for good.
        if (!Alive(pid)) unlink(path.c_str());
    }
    return false;
}

std::string CPortLock::Lock(const std::string& device, std::string& holder) {
    char text[16];
    // Eleven characters for pid 1234: six blanks, four digits and the newline.
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    for (const std::string& dir : LockDirs()) {
        const std::string path = LockPath(dir, device);
        // Twice: a stale file found at the first try is removed, then the lock is taken.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // O_EXCL makes the test and the creation one step, so two processes cannot both create
            // the file.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const ssize_t n = write(fd, text, std::strlen(text));
                close(fd);
                if (n == static_cast<ssize_t>(std::strlen(text))) {
                    std::lock_guard<std::mutex> lock(g_heldMutex);
                    g_held.push_back(path);
                    return path;
                }
                // A partly written pid would mislead other readers, so the file goes and the next
                // directory is tried.
                unlink(path.c_str());
                break;
            }
            if (errno != EEXIST) break;  // this directory does not take it: the next one
            const pid_t pid = ReadPid(path);
            if (pid == getpid()) return "";  // another link of ours holds it (and removes it)
            if (Alive(pid)) {
                holder = Describe(pid);
                return "";
            }
            unlink(path.c_str());
        }
    }
    return "";
}

void CPortLock::Unlock(const std::string& path) {
    if (path.empty()) return;
    // The file may have been replaced by another program's since Lock wrote it, hence the pid
    // check. The path leaves g_held either way.
    if (ReadPid(path) == getpid()) unlink(path.c_str());
    std::lock_guard<std::mutex> lock(g_heldMutex);
    g_held.erase(std::remove(g_held.begin(), g_held.end(), path), g_held.end());
}

void CPortLock::UnlockAll() {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    for (const std::string& path : g_held)
        if (ReadPid(path) == getpid()) unlink(path.c_str());
    g_held.clear();
}

bool CPortLock::IsPseudoTerminal(dev_t rdev) {
    const unsigned ma = major(rdev);
    if (ma >= PTY_SLAVE_MAJOR_FIRST && ma <= PTY_SLAVE_MAJOR_LAST) return true;
    return ma == TTYAUX_MAJOR && minor(rdev) == PTMX_MINOR;
}

void CPortLock::SetPtysExempt(bool bExempt) {
    g_bPtysExempt = bExempt;
}

bool CPortLock::PtysExempt() {
    return g_bPtysExempt.load();
}

bool CPortLock::OpenedByOther(dev_t rdev, std::string& holder) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    const pid_t self = getpid();
    bool bFound = false;
    while (!bFound) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only entries that are numbers throughout: "1234" passes, "self" converts to 0 and
        // is skipped.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone meanwhile, or not ours to look at
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st {};
            // stat follows the descriptor's link to the open file itself, so the match on st_rdev
            // holds whatever path the other process opened.
            if (stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0) continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                holder = Describe(static_cast<pid_t>(pid));
                bFound = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return bFound;
}

std::string CPortLock::Describe(pid_t pid) {
    std::string name;
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE* f = std::fopen(comm.c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, f) != nullptr) name = text;
        std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    const std::string id = "pid " + std::to_string(pid);
    return name.empty() ? id : name + " (" + id + ")";
}
