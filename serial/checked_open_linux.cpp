// O_PATH takes the name to an inode without opening it for I/O; /proc/self/fd then opens that
// very inode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "checked_open.h"

int OpenIfKind(const char* path, int flags, bool (*wanted)(mode_t mode), struct stat& found,
               int& err) {
    found = {};
    const int looked = open(path, O_PATH | O_CLOEXEC);
    if (looked < 0) {
        err = errno;
        return -1;
    }
    if (fstat(looked, &found) != 0) {
        err = errno;
        close(looked);
        return -1;
    }
    if (!wanted(found.st_mode)) {
        close(looked);
        err = 0;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(looked);
    int fd = open(self.c_str(), flags | O_CLOEXEC);
    int openErr = errno;
    if (fd < 0 && openErr == ENOENT) {
        // No /proc here: the name once more, and only what the lookup found is taken.
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK);
        openErr = errno;
        struct stat again {};
        if (fd >= 0 && (fstat(fd, &again) != 0 || again.st_dev != found.st_dev ||
                        again.st_ino != found.st_ino)) {
            close(fd);
            fd = -1;
            openErr = EAGAIN;  // replaced while it was being opened
        }
        if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
            const int fl = fcntl(fd, F_GETFL);
            if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        }
    }
    close(looked);
    if (fd < 0) {
        err = openErr;
        return -1;
    }
    err = 0;
    return fd;
}
