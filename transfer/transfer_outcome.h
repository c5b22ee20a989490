#pragma once
// How the last transfer of an engine ended, as a value: front ends map it to what they show or
// return, instead of reading the engine's texts back.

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

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::None;
    std::uint32_t nPacketsAcked = 0;  // data packets the receiver acknowledged
    std::uint32_t nPacketCount = 0;   // packets of the image
    std::string strMessage;           // the text shown for it, empty when none was
    std::string strDetail;            // the system's reason beside it, if any
    bool bHungUp = false;             // the port hung up or vanished during the transfer
};
