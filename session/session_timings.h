#pragma once
// A port session's own times. The protocol's limits are in transfer/protocol.h, the engine's in
// transfer/engine_timings.h, the link's in serial/link_timings.h.

#include <chrono>

// How often a session looks for the device node of a line that hung up: an unplugged adapter's
// node goes within a moment, and a second later is soon enough to say so. Besides that the
// deadlines wake it at their own times; otherwise it sleeps until an end, a hang-up or a
// cancel.
constexpr std::chrono::milliseconds NODE_WATCH_INTERVAL{1000};
// A transfer's end is announced (its clock stops) a moment before the engine goes idle; the
// wait for idle is repeated in steps of this.
constexpr std::chrono::seconds IDLE_WAIT{1};
