#pragma once
// Keeping out of a port that another program uses, the way serial programs on Linux tell each
// other: UUCP lock files (LCK..ttyUSB0 in /run/lock or /var/lock, holding the holder's pid as
// ten digits and a newline, as minicom writes them) and, for a real serial device, whoever
// /proc shows holding it open.
//
// Thread safety: the lock directories are set before any port opens (tests only); the rest
// may be called from any thread.

#include <sys/types.h>

#include <string>
#include <vector>

class CPortLock {
public:
    // The lock file's name for a device: the path after /dev/ with '/' turned into '_'
    // (/dev/ttyUSB0 gives LCK..ttyUSB0, /dev/pts/3 LCK..pts_3); symbolic links are followed
    // first, so /dev/serial/by-id/... names its tty. A device outside /dev: its file name.
    static std::string LockName(const std::string& device);
    // The directories looked in, in order; our own lock goes into the first that takes it.
    static std::vector<std::string> LockDirs();
    // Replaces the directories (tests that must not touch the machine's); empty: the default.
    static void SetLockDirs(std::vector<std::string> dirs);

    // Whether a live process holds a lock file for device; holder then reads "minicom (pid
    // 1234)". Stale lock files (dead pids, no pid at all) are removed on the way.
    static bool LockedByOther(const std::string& device, std::string& holder);
    // Writes this process's lock file for device; the path written, empty when no directory
    // took it (the port is used all the same: the lock is a courtesy to others). A live
    // holder that got there first: empty, with holder set.
    static std::string Lock(const std::string& device, std::string& holder);
    // Removes a lock file that Lock wrote, if it still holds this process's pid.
    static void Unlock(const std::string& path);
    // Removes every lock file this process holds (its last-moment release).
    static void UnlockAll();

    // Another process that holds the character device rdev open, as /proc lets us see; holder
    // then reads "minicom (pid 1234)". This process is not looked at.
    static bool OpenedByOther(dev_t rdev, std::string& holder);
    // Whether rdev is a pseudo-terminal: its other side is another program by design.
    static bool IsPseudoTerminal(dev_t rdev);
    // Tests only: treats pseudo-terminals as real devices for OpenedByOther's use at open, so a
    // test can hold one open from another process.
    static void SetPtysExempt(bool bExempt);
    static bool PtysExempt();

    // "minicom (pid 1234)" for pid, from /proc; "pid 1234" when its name cannot be read.
    static std::string Describe(pid_t pid);
};
