#pragma once
// Resource identifiers of the main window. The controls the engine writes, and the clock timer,
// come from the engine's own header so that both sides share one definition.

#include "transfer/control_ids.h"

// The dialog manager's OK, which windows.h defines as a macro of the same value.
#ifndef IDOK
constexpr int IDOK = 1;
#endif

constexpr int IDM_ABOUTBOX = 0x0010;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_LOADER_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;

constexpr int IDC_PORT = 1000;
constexpr int IDC_RECEIVE = 1001;
constexpr int IDC_SEND = 1002;
constexpr int IDC_OPEN = 1003;
constexpr int IDC_FILE_LABEL = 1004;
constexpr int IDC_ELAPSED = 1008;
constexpr int IDC_EXPECTED_LABEL = 1017;
constexpr int IDC_CANCEL_TRANSFER = 1018;

// Labels that no code addresses (-1 in 16 bits).
constexpr int IDC_STATIC = 65535;
