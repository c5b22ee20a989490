/*
 * Turns the errno of a failed open into advice by finding out which processes have the device.
 * Pids come from the kernel's lock table and from the descriptor links under /proc, gathered in a
 * set so that a process found both ways is named once. Advise looks at the locks alone first,
 * because a busy port that no other process has locked needs different words, and otherwise goes
 * through Holders.
 */
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "port_advice.h"
#include "serial/port_map.h"

namespace {

std::string ProcessName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    // The process may have exited since its pid was found; the name is then empty.
    return name.empty() ? "a process" : name;
}

// Holders of an advisory lock on the device's inode (a lock shows even for other users).
void LockHolders(const struct stat& st, std::set<int>& pids) {
    std::ifstream in("/proc/locks");
    char wanted[64];
    // Builds the key as the lock table prints it, device numbers in hex and inode in decimal:
    // major 0, minor 5, inode 93 gives 00:05:93.
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, where;
        int pid = 0;
        fields >> id >> kind;
        if (kind == "->") fields >> kind;  // a waiter, not a holder
        fields >> mode >> access >> pid >> where;
        // A pid of 0 is a line that did not parse, and -1 is a lock tied to an open file
        // description, so neither names a process.
        if (where == wanted && pid > 0) pids.insert(pid);
    }
}

// Processes with the device among their open descriptors (only those this user may inspect).
void DescriptorHolders(const std::string& device, std::set<int>& pids) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as meminfo, give 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // Another user's process, or one that has just exited, cannot be listed; the search goes
        // on without it.
        if (fds == nullptr) continue;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[PATH_MAX];
            const ssize_t n =
                readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            // readlink does not terminate its result, hence the byte kept spare above.
            target[n] = '\0';
            // The links show real paths, so device must already be resolved: a by-id name would
            // match nothing.
            if (device == target) {
                pids.insert(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
}

std::vector<std::string> Named(std::set<int> pids) {
    // The set is a copy, so dropping our own pid leaves the caller's untouched.
    pids.erase(getpid());
    std::vector<std::string> names;
    for (int pid : pids) names.push_back(ProcessName(pid) + " (pid " + std::to_string(pid) + ")");
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
    return text;
}

}  // namespace

std::vector<std::string> CPortAdvice::Holders(const std::string& device) {
    char resolved[PATH_MAX];
    // A path that does not resolve has no holders to find.
    if (realpath(device.c_str(), resolved) == nullptr) return {};
    std::set<int> pids;
    struct stat st {};
    if (stat(resolved, &st) == 0) LockHolders(st, pids);
    DescriptorHolders(resolved, pids);
    return Named(pids);
}

bool CPortAdvice::Vanished(const std::string& portName, std::string& detail) {
    const std::string device = CPortMap::DevicePath(portName);
    struct stat st {};
    // Only a missing node counts as gone; a failure such as denied access proves nothing and
    // leaves detail alone.
    if (stat(device.c_str(), &st) == 0 || errno != ENOENT) return false;
    detail = device + ": the device node is gone";
    return true;
}

std::string CPortAdvice::NamesHelp() {
    return "COM1..COM4 (/dev/ttyS0../dev/ttyS3) or a device path";
}

std::string CPortAdvice::ExamplePort(int n) {
    return "/dev/ttyUSB" + std::to_string(n);
}

std::string CPortAdvice::Advise(const std::string& portName, int err) {
    const std::string device = CPortMap::DevicePath(portName);
    char resolved[PATH_MAX];
    struct stat st {};
    if (err == EBUSY && realpath(device.c_str(), resolved) != nullptr && stat(resolved, &st) == 0) {
        // The open itself was refused (the terminal's exclusive mark), yet nobody holds the
        // lock a sender takes with it: the mark outlived a sender that was killed before it
        // could release the line. Whoever still has the line open (often the far end) is not
        // to blame; the mark goes when the last of them closes it.
        std::set<int> locks;
        LockHolders(st, locks);
        // A lock of our own says nothing about another sender.
        locks.erase(getpid());
        if (locks.empty()) {
            std::set<int> open;
            DescriptorHolders(resolved, open);
            const std::vector<std::string> holders = Named(open);
            std::string text = device +
                               " is still marked exclusive by a sender that was killed before "
                               "it could release the line (kill -9)";
            text += ". The mark goes when every program that has the line open closes it";
            text += holders.empty() ? "." : " (here " + Joined(holders) + ").";
            return text;
        }
    }
    if (err == EBUSY || err == EAGAIN || err == EWOULDBLOCK) {
        const std::vector<std::string> holders = Holders(device);
        if (holders.empty()) {
            return "No program of yours holds " + device +
                   " that the system shows; another user's may (sudo fuser -v " + device + ").";
        }
        std::string text = device + " is held by " + Joined(holders) + ": end it and try again.";
        for (const std::string& h : holders) {
            // Matches only at the start, as each entry begins with the process name.
            if (h.rfind("ModemManager", 0) == 0) {
                text +=
                    " ModemManager probes new serial adapters: sudo systemctl stop ModemManager.";
                break;
            }
        }
        return text;
    }
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        return "There is no " + device +
               " here: quorvel-send --list-ports shows the serial ports this machine has.";
    }
    // For other errors the caller adds nothing to the link's reason.
    return "";
}
