#pragma once
// Identifiers of the window controls the engine writes, and of the window's clock timer.
// The window's own resource header includes this one and adds the rest.

constexpr int IDC_PROGRESS = 1005;
constexpr int IDC_FILE_PATH = 1006;
constexpr int IDC_SENT_BYTES = 1007;
constexpr int IDC_LAST_STATUS = 1010;
constexpr int IDC_PACKETS = 1011;
constexpr int IDC_RETRY = 1012;
constexpr int IDC_ACK = 1013;
constexpr int IDC_TOTAL_BYTES = 1014;
constexpr int IDC_EXPECTED = 1016;

constexpr int IDT_ELAPSED = 2313;
