#pragma once
// The engine's own times. The protocol's limits (the retry limit) are in protocol.h; the
// reply window and the write bound are the link's (serial/link_timings.h).

#include <chrono>

// How often the user-interface thread looks at the owner's pending calls while it waits for
// the worker to come to rest. The worker's own arrival at rest wakes it at once.
constexpr std::chrono::milliseconds REST_SERVE_INTERVAL{1};
