/*
 * Maps the waits and the wake pipe onto Linux calls.
 */
#include "poll_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int PollFor(pollfd* fds, nfds_t count, const timespec& left) {
    return ppoll(fds, count, &left, nullptr);
}

void SleepUntil(const timespec& deadline) {
    // The deadline is absolute, so restarting after a signal adds no time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int OpenWakePipe(int ends[2]) {
    return pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 ? 1 : 0;
}
