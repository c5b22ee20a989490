#pragma once
// Lets the session end the program the way the user would: a termination request (SIGTERM,
// SIGINT, SIGHUP on POSIX systems) closes the open message boxes and windows, so the main window
// ends through its own close handling and the program returns from its modal run. Asked whether
// to stop a running transfer and close, it answers Yes. Qt window only: the Win32 window gets
// WM_CLOSE from the Windows session itself.
//
// Thread contract: construct on the user-interface thread after the QApplication, once.

#include <QObject>

class CQuitSignal : public QObject {
public:
    CQuitSignal();
    ~CQuitSignal() override;
    CQuitSignal(const CQuitSignal&) = delete;
    CQuitSignal& operator=(const CQuitSignal&) = delete;

private:
    void CloseWindows();
};
