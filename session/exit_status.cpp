#include "exit_status.h"

namespace {

struct OutcomeRow {
    TransferOutcome outcome;
    int nExitStatus;
    const char* word;
};

// A transfer that ended without anything to report (Stopped, None) failed as far as a script
// can tell: the image did not arrive.
constexpr OutcomeRow OUTCOMES[] = {
    {TransferOutcome::Success, EXIT_TRANSFER_DONE, "success"},
    {TransferOutcome::Fail, EXIT_TRANSFER_FAILED, "fail"},
    {TransferOutcome::Stopped, EXIT_TRANSFER_FAILED, "stopped"},
    {TransferOutcome::None, EXIT_TRANSFER_FAILED, "none"},
    {TransferOutcome::NoResponse, EXIT_NO_RESPONSE, "no_response"},
    {TransferOutcome::ImageRefused, EXIT_IMAGE_REFUSED, "image_refused"},
    {TransferOutcome::PortNotOpen, EXIT_PORT_UNUSABLE, "port_not_open"},
    {TransferOutcome::PortGone, EXIT_PORT_UNUSABLE, "port_gone"},
    {TransferOutcome::Cancelled, EXIT_CANCELLED, "cancelled"},
    {TransferOutcome::Incomplete, EXIT_INCOMPLETE, "incomplete"},
    {TransferOutcome::NoWorker, EXIT_INTERNAL, "no_worker"},
};

const OutcomeRow& Row(TransferOutcome outcome) {
    for (const OutcomeRow& row : OUTCOMES)
        if (row.outcome == outcome) return row;
    return OUTCOMES[2];
}

}  // namespace

int ExitStatusFor(TransferOutcome outcome) {
    return Row(outcome).nExitStatus;
}

const char* OutcomeWord(TransferOutcome outcome) {
    return Row(outcome).word;
}

bool IsRefusalStatus(int nExitStatus) {
    return nExitStatus == EXIT_IMAGE_REFUSED || nExitStatus == EXIT_PORT_UNUSABLE ||
           nExitStatus == EXIT_INTERNAL || nExitStatus == EXIT_USAGE;
}
