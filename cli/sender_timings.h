#pragma once
// The sender's own times. The protocol's limits are in protocol.h, the engine's in
// transfer/engine_timings.h, the link's in serial/link_timings.h.

#include <chrono>

// How often the main thread looks at the clock while nothing wakes it: the progress line's
// elapsed time, --wait, --timeout and the device watch need no finer step.
constexpr std::chrono::milliseconds MAIN_WAKE_INTERVAL{100};
// A transfer's end is announced (its clock stops) a moment before the engine goes idle; the
// wait for idle is repeated in steps of this.
constexpr std::chrono::seconds IDLE_WAIT{1};
// How long a last-moment release (a second signal) waits for a cancel under way to write its
// own terminate byte: long enough for the worker to finish a step, short for an impatient user.
constexpr std::chrono::milliseconds CANCEL_GRACE{300};
// A terminal's progress lines are redrawn at most this often.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
// Calling a receiver that does not answer is summed up in the JSON record this often.
constexpr std::chrono::seconds CALLING_SUMMARY_INTERVAL{1};
