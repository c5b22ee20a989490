#pragma once
// The engine's own times. The protocol's limits (the retry limit) are in protocol.h; the
// reply window and the write bound are the link's (serial/link_timings.h).

#include <chrono>
#include <cstdint>

#include "protocol.h"
#include "serial/link_timings.h"

// How often the user-interface thread looks at the owner's pending calls while it waits for
// the worker to come to rest. The worker's own arrival at rest wakes it at once.
constexpr std::chrono::milliseconds REST_SERVE_INTERVAL{1};

// The receiver writes its flash in silence between the final packet's acknowledgement and its
// terminate request. A 50 ms read window per failed step would give it 75 s; the program this
// one replaces gave it about 19.5 minutes (1501 polls of one 15.6 ms timer tick each). So the
// saving wait gives it at least SAVING_BUDGET_FLOOR, and twice the estimate's saving term where
// that is longer, before the same 1501 failed steps end the transfer.
constexpr std::chrono::milliseconds SAVING_BUDGET_FLOOR = std::chrono::minutes(20);
constexpr std::uint32_t SAVING_TERM_BYTES = 65536;                     // the estimate: 2 s ...
constexpr std::chrono::milliseconds SAVING_TERM = std::chrono::seconds(2);  // ... per 64 KiB

// The silence the saving wait allows an image of dataSize bytes.
constexpr std::chrono::milliseconds SavingBudget(std::uint32_t dataSize) {
    const std::chrono::milliseconds twice = 2 * SAVING_TERM * (dataSize / SAVING_TERM_BYTES);
    return twice > SAVING_BUDGET_FLOOR ? twice : SAVING_BUDGET_FLOOR;
}

// The read windows of silence that count as one failed step in the saving wait: the budget
// spread over the steps of the retry limit, rounded up so that their sum is never short of it.
// Windows rather than a clock: a silent window never ends early, so the budget holds on every
// link, and a link that answers at once (a scripted one) counts its silence the same way.
constexpr std::uint32_t SavingStepWindows(std::uint32_t dataSize) {
    const std::chrono::milliseconds::rep allSteps = (MAX_RETRY + 1) * READ_WINDOW.count();
    return static_cast<std::uint32_t>((SavingBudget(dataSize).count() + allSteps - 1) / allSteps);
}

// A receiver that keeps sending codes but lets this long pass without a header or a packet
// newly acknowledged is out of step with the host, and the transfer ends ("Download Fail.").
// The connect phase and the saving wait do not count: the one calls for ever, the other is
// silence bounded by its own budget.
constexpr std::chrono::milliseconds PROGRESS_BOUND = std::chrono::seconds(60);

// The bounds a transfer runs under. Tests shorten them; the defaults are the ones above.
struct TransferBounds {
    std::uint32_t nSavingStepWindows = 0;  // 0: SavingStepWindows of the image's size
    std::chrono::milliseconds progress = PROGRESS_BOUND;
};
