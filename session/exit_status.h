#pragma once
// The sender's exit statuses beyond the outcomes' own (those sit in the outcome table of
// transfer/transfer_outcome.h). With several ports the highest of theirs is the program's.

#include "transfer/transfer_outcome.h"

constexpr int EXIT_USAGE = 64;  // wrong arguments

inline int ExitStatusFor(TransferOutcome outcome) {
    return OutcomeFactsOf(outcome).nExitStatus;
}
// The statuses that refuse the run before any transfer (their reasons go to standard error).
bool IsRefusalStatus(int nExitStatus);
