#pragma once
// How the last transfer of an engine ended, as a value: front ends map it to what they show or
// return, instead of reading the engine's texts back. OutcomeFactsOf is the one table of what
// each outcome is called outside: the sender's JSON, the flash record, the exit status, the tests
// and the benchmarks all read it.

#include <cstdint>
#include <string>

enum class TransferOutcome {
    None,          // no transfer has ended (or been refused) yet
    Success,       // the final packet was acknowledged and the receiver's terminate answered
    Incomplete,    // the receiver asked to terminate before the final packet was acknowledged
    Fail,          // the receiver's fail terminate request was answered
    NoResponse,    // the retry limit
    PortGone,      // the port went away mid-transfer (the adapter was unplugged)
    Cancelled,     // the user cancelled (the terminate byte was written when the line allowed)
    Stopped,       // ended without a byte to the receiver (a new image was chosen, a front end
                   // gave up); also a transfer ended while nothing had been reported
    PortNotOpen,   // the port could not be opened: no transfer was started
    ImageRefused,  // the image could not be loaded (message says why)
    NoWorker,      // the worker thread could not be created
};

constexpr int TRANSFER_OUTCOME_COUNT = static_cast<int>(TransferOutcome::NoWorker) + 1;

// The sender's exit statuses for the outcomes; with several ports the highest is the program's.
constexpr int EXIT_TRANSFER_DONE = 0;    // "Download end successfully."
constexpr int EXIT_TRANSFER_FAILED = 1;  // "Download Fail."
constexpr int EXIT_NO_RESPONSE = 2;      // "IRD No response: Retry download." (--wait, --timeout)
constexpr int EXIT_IMAGE_REFUSED = 3;    // the image could not be loaded
constexpr int EXIT_PORT_UNUSABLE = 4;    // the port could not be opened, or went away
constexpr int EXIT_CANCELLED = 5;        // "Download cancelled."
constexpr int EXIT_INCOMPLETE = 6;       // the receiver ended before the image was complete
constexpr int EXIT_INTERNAL = 70;        // the engine could not start its worker

struct OutcomeFacts {
    TransferOutcome outcome;
    const char* word;  // as the JSON record and the flash record give it: "success", "no_response"
    int nExitStatus;
    // The engine's fixed text for it (for Incomplete the start of its text); "" where the text
    // depends on the case and only the result's strMessage has it.
    const char* message;
};

const OutcomeFacts& OutcomeFactsOf(TransferOutcome outcome);
inline const char* OutcomeWord(TransferOutcome outcome) {
    return OutcomeFactsOf(outcome).word;
}

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::None;
    std::uint32_t nPacketsAcked = 0;  // data packets the receiver acknowledged
    std::uint32_t nPacketCount = 0;   // packets of the image
    std::string strMessage;           // the text shown for it, empty when none was
    std::string strDetail;            // the system's reason beside it, if any
    bool bHungUp = false;             // the port hung up or vanished during the transfer
};
