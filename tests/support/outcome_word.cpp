/*
 * Maps a transfer outcome to a fixed word, returned as a string literal that the caller must not
 * free.
 */
#include "outcome_word.h"

const char* OutcomeWord(TransferOutcome outcome) {
    switch (outcome) {
        case TransferOutcome::None:
            return "none";
        case TransferOutcome::Success:
            return "success";
        case TransferOutcome::Incomplete:
            return "incomplete";
        case TransferOutcome::Fail:
            return "fail";
        case TransferOutcome::NoResponse:
            return "no-response";
        case TransferOutcome::PortGone:
            return "port-gone";
        case TransferOutcome::Cancelled:
            return "cancelled";
        case TransferOutcome::Stopped:
            return "stopped";
        case TransferOutcome::PortNotOpen:
            return "port-not-open";
        case TransferOutcome::ImageRefused:
            return "image-refused";
        case TransferOutcome::NoWorker:
            return "no-worker";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added outcome.
    return "?";
}
