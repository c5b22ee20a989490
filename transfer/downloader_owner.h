#pragma once
// What the transfer engine needs from the window that owns it. The Qt window, the command-line
// sender and the tests each implement it; the engine knows nothing else of them.
//
// Thread contract:
// - SetDlgItemText, SetProgressPos, ApplyUpdates, StartElapsedClock, KillElapsedTimer and
//   MessageBox are called from the worker thread during a transfer, and from the thread that
//   owns the engine (the "user-interface thread") in StartTransfer and in a Finish it runs. They
//   may block until the owner has carried them out on its own thread. The worker's updates of a
//   step reach the owner after the step's answer to the receiver is written, and always before
//   the worker waits for the receiver, shows a box, rests or parks.
// - GetFilePath, ChooseFile, SetProgressRange and GetSelectedPort are called only from the
//   user-interface thread, inside StartTransfer.
// - ServePendingCalls is called only from the user-interface thread while it waits for the
//   worker to come to rest (Cancel, Stop, Finish, destruction). An owner whose worker-side calls
//   wait for the user-interface thread carries out the pending ones here, so that neither thread
//   waits for the other forever.

#include <string>
#include <vector>

// One window update of the worker's: a control's text, or the progress bar's position.
struct OwnerUpdate {
    enum Kind { Text, ProgressPos } kind = Text;
    int nId = 0;     // Text: the control
    int nValue = 0;  // ProgressPos: the position
    std::string text;
};

class IDownloaderOwner {
public:
    virtual ~IDownloaderOwner() = default;

    // The text of the control nId (IDC_LAST_STATUS, IDC_RETRY, IDC_ACK, ...).
    virtual void SetDlgItemText(int nId, const char* text) = 0;
    // The text of IDC_FILE_PATH: the image to send, empty when none was chosen.
    virtual std::string GetFilePath() = 0;
    // Runs the file chooser: 1 when a file was chosen (its path now in IDC_FILE_PATH), 0 if not.
    virtual int ChooseFile() = 0;
    // The progress bar's range 0 .. nUpper (the packet count, 1 to 65,536) and its position.
    virtual void SetProgressRange(int nUpper) = 0;
    virtual void SetProgressPos(int nPos) = 0;
    // The port the user chose at this moment ("COM1" for the list's first entry, a device path
    // or another name typed or picked by the user).
    virtual std::string GetSelectedPort() = 0;
    // Zeroes the elapsed time and starts the one-second clock IDT_ELAPSED; returns 1.
    virtual int StartElapsedClock() = 0;
    // Stops the clock IDT_ELAPSED.
    virtual void KillElapsedTimer() = 0;
    // A message box with one OK button and the warning icon; returns when the user closed it.
    // detail, possibly empty, is the system's reason shown beside the text, never instead of it.
    virtual void MessageBox(const char* text, const char* detail) = 0;

    // Several updates, applied in order before it returns: the worker's updates of one step go
    // together, so an owner that carries each call over to its own thread pays that once. The
    // default applies them one by one.
    virtual void ApplyUpdates(const std::vector<OwnerUpdate>& updates) {
        for (const OwnerUpdate& update : updates) {
            if (update.kind == OwnerUpdate::ProgressPos)
                SetProgressPos(update.nValue);
            else
                SetDlgItemText(update.nId, update.text.c_str());
        }
    }

    virtual void ServePendingCalls() {}
};
