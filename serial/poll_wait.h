#pragma once
// Waits on descriptors to the nanosecond against the monotonic clock, and the pipe that ends
// such a wait early. The Unixes differ in the calls for these (Linux has ppoll, pipe2 and
// clock_nanosleep); every other POSIX file waits through here.
//
// Thread safety: no state; any thread.

#include <poll.h>
#include <time.h>

// poll() for at most left, to the nanosecond. poll's result and errno.
int PollFor(pollfd* fds, nfds_t count, const timespec& left);
// Sleeps until deadline on CLOCK_MONOTONIC, through signals.
void SleepUntil(const timespec& deadline);
// A pipe whose two ends are non-blocking and close-on-exec from the start (no window in which a
// child started by another thread inherits them). 1 done, 0 not done (errno says why).
int OpenWakePipe(int ends[2]);
