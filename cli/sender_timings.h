#pragma once
// The sender's own times. The protocol's limits are in protocol.h, the engine's in
// transfer/engine_timings.h, the link's in serial/link_timings.h, a port session's in
// session/session_timings.h.

#include <chrono>

// How long a last-moment release (a second signal) waits for a cancel under way to write its
// own terminate byte: long enough for the worker to finish a step, short for an impatient user.
constexpr std::chrono::milliseconds CANCEL_GRACE{300};
// While the sender has only progress to write (packets, codes, status steps), its writer takes
// it at most this often, in one batch, whatever the number of ports: no line can be redrawn
// more often anyway, and a plain line or a JSON record is written at most this late.
constexpr std::chrono::milliseconds WRITER_BATCH_INTERVAL{100};
// A terminal's progress lines are redrawn at most this often.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
// Calling a receiver that does not answer is summed up in the JSON record this often.
constexpr std::chrono::seconds CALLING_SUMMARY_INTERVAL{1};
// --wait on a port whose device node is not there yet (an adapter about to be plugged in):
// looked for this often until it appears or the wait runs out.
constexpr std::chrono::milliseconds NODE_APPEAR_POLL{100};
