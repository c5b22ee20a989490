/*
 * Answers the record's questions about a Linux machine from the system itself: host name, process
 * life and serial adapter names. A process token joins the pid to the start time from /proc, and
 * the life test rebuilds that token and compares it with the stored one.
 */
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "flash_record.h"
#include "record_host.h"

namespace {

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; "" when unreadable.
std::string StartTicks(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The text after the ")" begins with field 3, the state, so counting starts there.
    for (int n = 3; n <= 22 && (fields >> field); ++n) {
        if (n == 22) return field;
    }
    return {};
}

}  // namespace

std::string RecordHostName() {
    char name[256] = {};
    // The last byte stays zero, so a cut name is still terminated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string RecordProcessToken() {
    long pid = static_cast<long>(getpid());
    return std::to_string(pid) + "/" + StartTicks(pid);
}

int RecordProcessAlive(const std::string& strToken) {
    long pid = 0;
    if (std::sscanf(strToken.c_str(), "%ld/", &pid) != 1 || pid <= 0) return 0;
    // Only ESRCH proves the process gone; EPERM means it exists under another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
    // Another program that got the same pid later has another start time.
    std::string ticks = StartTicks(pid);
    // Unreadable ticks count as gone, so a token like "1234/" never matches.
    return !ticks.empty() && strToken == std::to_string(pid) + "/" + ticks ? 1 : 0;
}

std::string CFlashRecord::AdapterName(const std::string& strPort) {
    static const std::string kById = "/dev/serial/by-id/";
    if (strPort.rfind(kById, 0) == 0) return strPort.substr(kById.size());
    char target[PATH_MAX];
    // Both sides are resolved to the real device node, so a port given through another symlink
    // still finds its adapter.
    if (realpath(strPort.c_str(), target) == nullptr) return {};
    DIR* dir = opendir(kById.c_str());
    if (dir == nullptr) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char linked[PATH_MAX];
        std::string link = kById + entry->d_name;
        if (realpath(link.c_str(), linked) != nullptr && std::string(linked) == target) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}
