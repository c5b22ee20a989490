#pragma once
// The sender's exit statuses, one per way a transfer can end. With several ports the highest
// of theirs is the program's.

constexpr int EXIT_TRANSFER_DONE = 0;    // "Download end successfully."
constexpr int EXIT_TRANSFER_FAILED = 1;  // "Download Fail."
constexpr int EXIT_NO_RESPONSE = 2;      // "IRD No response: Retry download." (or --wait ran out)
constexpr int EXIT_IMAGE_REFUSED = 3;    // the image could not be loaded
constexpr int EXIT_PORT_UNUSABLE = 4;    // the port could not be opened
constexpr int EXIT_CANCELLED = 5;        // "Download cancelled."
constexpr int EXIT_USAGE = 64;           // wrong arguments
constexpr int EXIT_INTERNAL = 70;        // the engine could not start its worker

// The messages of the engine that end a transfer, and the one the engine's Cancel reports.
constexpr const char* MSG_DOWNLOAD_DONE = "Download end successfully.";
constexpr const char* MSG_DOWNLOAD_FAIL = "Download Fail.";
constexpr const char* MSG_NO_RESPONSE = "IRD No response: Retry download.";
constexpr const char* MSG_DOWNLOAD_CANCELLED = "Download cancelled.";
constexpr const char* MSG_THREAD_FAIL = "JTxThread Create Fail";
