#include "transfer_outcome.h"

#include "messages.h"

namespace {

// In the enumeration's order, so that a row is found by its number. A transfer that ended
// without anything to report (Stopped, None) failed as far as a script can tell: the image did
// not arrive.
constexpr OutcomeFacts OUTCOMES[] = {
    {TransferOutcome::None, "none", EXIT_TRANSFER_FAILED, ""},
    {TransferOutcome::Success, "success", EXIT_TRANSFER_DONE, MSG_SUCCESS},
    {TransferOutcome::Incomplete, "incomplete", EXIT_INCOMPLETE, MSG_INCOMPLETE_PREFIX},
    {TransferOutcome::Fail, "fail", EXIT_TRANSFER_FAILED, MSG_FAIL},
    {TransferOutcome::NoResponse, "no_response", EXIT_NO_RESPONSE, MSG_NO_RESPONSE},
    {TransferOutcome::PortGone, "port_gone", EXIT_PORT_UNUSABLE, MSG_PORT_GONE},
    {TransferOutcome::Cancelled, "cancelled", EXIT_CANCELLED, MSG_CANCELLED},
    {TransferOutcome::Stopped, "stopped", EXIT_TRANSFER_FAILED, ""},
    {TransferOutcome::PortNotOpen, "port_not_open", EXIT_PORT_UNUSABLE, ""},
    {TransferOutcome::ImageRefused, "image_refused", EXIT_IMAGE_REFUSED, ""},
    {TransferOutcome::NoWorker, "no_worker", EXIT_INTERNAL, MSG_THREAD_CREATE_FAIL},
};

constexpr bool InOrder() {
    int n = 0;
    for (const OutcomeFacts& row : OUTCOMES)
        if (static_cast<int>(row.outcome) != n++) return false;
    return n == TRANSFER_OUTCOME_COUNT;
}
static_assert(InOrder(), "OUTCOMES has one row per TransferOutcome, in the enumeration's order");

}  // namespace

const OutcomeFacts& OutcomeFactsOf(TransferOutcome outcome) {
    const int n = static_cast<int>(outcome);
    // A value outside the enumeration reads as Stopped: nothing arrived.
    if (n < 0 || n >= TRANSFER_OUTCOME_COUNT)
        return OUTCOMES[static_cast<int>(TransferOutcome::Stopped)];
    return OUTCOMES[n];
}
