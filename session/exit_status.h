#pragma once
// The sender's exit statuses, one per way a transfer can end, and the one place that maps the
// engine's outcome to them. With several ports the highest of theirs is the program's.

#include "transfer/transfer_outcome.h"

constexpr int EXIT_TRANSFER_DONE = 0;    // "Download end successfully."
constexpr int EXIT_TRANSFER_FAILED = 1;  // "Download Fail."
constexpr int EXIT_NO_RESPONSE = 2;      // "IRD No response: Retry download." (--wait, --timeout)
constexpr int EXIT_IMAGE_REFUSED = 3;    // the image could not be loaded
constexpr int EXIT_PORT_UNUSABLE = 4;    // the port could not be opened, or went away
constexpr int EXIT_CANCELLED = 5;        // "Download cancelled."
constexpr int EXIT_INCOMPLETE = 6;       // the receiver ended before the image was complete
constexpr int EXIT_USAGE = 64;           // wrong arguments
constexpr int EXIT_INTERNAL = 70;        // the engine could not start its worker
// An output (the report, a log, a trace) could not be written: the run left no whole record.
// Shares its number with EXIT_INTERNAL (the sysexits software error); a higher status of a
// transfer wins.
constexpr int EXIT_OUTPUT_FAILED = 70;

int ExitStatusFor(TransferOutcome outcome);
// One word for the outcome, as the JSON record gives it ("success", "no_response", ...).
const char* OutcomeWord(TransferOutcome outcome);
// The statuses that refuse the run before any transfer (their reasons go to standard error).
bool IsRefusalStatus(int nExitStatus);
