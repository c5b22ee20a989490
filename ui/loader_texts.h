#pragma once
// The main window's own texts and the file chooser's settings, the same in every rendering of
// the window. The engine's texts are in transfer/messages.h; the controls' initial texts and the
// captions are in the templates (dialog_template.h). Toolkit-free.

// Send while a transfer runs.
constexpr const char* MSG_NOW_TRANSFERING = "Now Transfering.";
// OK, Esc or the close box while a transfer runs: Yes stops it and closes, No keeps it going.
constexpr const char* TEXT_CLOSE_WHILE_RUNNING = "A transfer is running. Stop it and close?";
// Under the refusal of Send to the system console (CSystemConsole::Refusal).
constexpr const char* TEXT_CONSOLE_REFUSED_DETAIL =
    "The machine writes its console there. Choose the port the receiver is on.";

// The file chooser: its filters (the first is selected), default extension and initial name.
struct ChooserFilter {
    const char* szName;
    const char* szPattern;
};
constexpr ChooserFilter CHOOSER_FILTERS[] = {
    {"IRD upgrade code file(*.auc)", "*.auc"},
    {"Boot upgrade code file(*.buc)", "*.buc"},
    {"All files(*.*)", "*.*"},
};
constexpr const char* CHOOSER_DEFAULT_EXT = "auc";
constexpr const char* CHOOSER_INITIAL_NAME = "norva18.auc";

// The period of the elapsed-time clock IDT_ELAPSED.
constexpr int ELAPSED_PERIOD_MS = 1000;
// The shortest time between two paintings of the window while a transfer runs. Its counters,
// bar and status change about thirty times a second, faster than anyone reads them, and each
// painting costs several times what applying the texts does; four a second still reads as
// moving. The clock's tick and the outcome are painted at once, not held to this.
constexpr int PAINT_INTERVAL_MS = 250;
