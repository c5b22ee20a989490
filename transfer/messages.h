#pragma once
// Every text this system shows of its own: the outcome of a transfer and why an image is refused.
// The window, the command line and the tests use these constants, so a text lives only here.

#include <cstdint>
#include <string>

// How a transfer ends.
constexpr const char* MSG_THREAD_CREATE_FAIL = "JTxThread Create Fail";
constexpr const char* MSG_NO_RESPONSE = "IRD No response: Retry download.";
constexpr const char* MSG_SUCCESS = "Download end successfully.";
constexpr const char* MSG_FAIL = "Download Fail.";
constexpr const char* MSG_CANCELLED = "Download cancelled.";
// The port's device went and did not come back: no receiver can answer on it any more.
constexpr const char* MSG_PORT_GONE = "The port went away (the adapter was unplugged).";
constexpr const char* TEXT_SAVING = "Please wait for saving";

// The receiver asked to terminate before it had acknowledged the final packet. The handshake
// answers it as always; only the report says what really happened.
constexpr const char* MSG_INCOMPLETE_PREFIX =
    "Download ended by the receiver before the image was complete";
// bHeaderConfirmed: this transfer's header reached the receiver at its request; without it the
// packets it acknowledged may belong to another session, and the text says so.
std::string IncompleteMessage(std::uint32_t nPacketsAcked, std::uint32_t nPacketCount,
                              bool bHeaderConfirmed = true);

// Why the host itself ended a transfer in "Download Fail.": the receiver kept answering, but
// out of step with the host.
std::string RefusalLimitDetail(std::uint32_t nPacket);
std::string NoProgressDetail(long long nSeconds);

// Why an image is refused, in the words the user sees.
constexpr const char* MSG_OPEN_ERROR = "Open Error!";
constexpr const char* MSG_READ_ERROR = "Read Error!";
constexpr const char* MSG_BAD_MAGIC = "Invalid file: magic number miss match";
constexpr const char* MSG_BAD_SIZE = "Invalid file size";
constexpr const char* MSG_TOO_LARGE =
    "Image too large: at most 66912255 data bytes fit in 65536 packets";
constexpr const char* MSG_MALLOC_ERROR = "Malloc Error!";
constexpr const char* MSG_LREAD_ERROR = "_lread Error!";
constexpr const char* MSG_READ_REFUSED = "The system refused to read the image file.";
constexpr const char* MSG_SEEK_REFUSED = "The system refused to position in the image file.";
