#pragma once
// The sender's exit statuses beyond the outcomes' own (those sit in the outcome table of
// transfer/transfer_outcome.h). With several ports the highest of theirs is the program's.

#include "transfer/transfer_outcome.h"

constexpr int EXIT_USAGE = 64;  // wrong arguments
// An output (the report, a log, a trace) could not be written: the run left no whole record.
// Shares its number with EXIT_INTERNAL (the sysexits software error); a higher status of a
// transfer wins.
constexpr int EXIT_OUTPUT_FAILED = 70;

inline int ExitStatusFor(TransferOutcome outcome) {
    return OutcomeFactsOf(outcome).nExitStatus;
}
// The statuses that refuse the run before any transfer (their reasons go to standard error).
bool IsRefusalStatus(int nExitStatus);
