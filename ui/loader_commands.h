#pragma once
// CLoaderCommands: what the main window's commands do, the same in every rendering of the
// window, in terms of the engine and the window's owner operations. Each window only dispatches
// its button clicks here and renders what the owner operations change. Toolkit-free.
//
// Thread contract: the window's (user-interface) thread only.

#include <functional>
#include <set>
#include <string>

#include "transfer/downloader.h"
#include "transfer/downloader_owner.h"

class CLoaderCommands {
public:
    // Open: the chooser; a file chosen during a transfer ends it without a byte to the
    // receiver and empties the status text.
    static void Open(CDownloader& downloader, IDownloaderOwner& window);
    // Send: a transfer when idle, else "Now Transfering." and nothing else. A start refused
    // with a message puts that message into the status field too. A port that is one of
    // consoles (device paths, CSystemConsole) is refused before anything is chosen or opened.
    static void Send(CDownloader& downloader, IDownloaderOwner& window,
                     const std::set<std::string>& consoles);
    // Cancel: a running transfer is cancelled (the terminate byte, "Download cancelled.");
    // the window then ends with IDCANCEL, which is the caller's.
    static void Cancel(CDownloader& downloader);
    // Receive: only the clock starts.
    static void Receive(IDownloaderOwner& window);
    // Before OK, Esc or the close box end the window: true when it may close. While a transfer
    // runs, askStop puts TEXT_CLOSE_WHILE_RUNNING to the user; yes stops the transfer without a
    // byte to the receiver, no keeps the window and the transfer.
    static bool MayClose(CDownloader& downloader, const std::function<bool()>& askStop);
};
