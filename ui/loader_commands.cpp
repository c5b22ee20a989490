#include "loader_commands.h"

#include "loader_texts.h"
#include "serial/port_map.h"
#include "serial/system_console.h"
#include "transfer/control_ids.h"

void CLoaderCommands::Open(CDownloader& downloader, IDownloaderOwner& window) {
    if (!window.ChooseFile()) return;
    if (!downloader.IsIdle()) {
        downloader.Stop();
        window.SetDlgItemText(IDC_LAST_STATUS, "");
    }
}

void CLoaderCommands::Send(CDownloader& downloader, IDownloaderOwner& window,
                           const std::set<std::string>& consoles) {
    if (!downloader.IsIdle()) {
        window.MessageBox(MSG_NOW_TRANSFERING, "");
        return;
    }
    // The kernel writes to the system console: a transfer there would disturb the machine.
    const std::string port = window.GetSelectedPort();
    if (consoles.count(CPortMap::DevicePath(port)) > 0) {
        const std::string refusal = CSystemConsole::Refusal(port);
        window.SetDlgItemText(IDC_LAST_STATUS, refusal.c_str());
        window.MessageBox(refusal.c_str(), TEXT_CONSOLE_REFUSED_DETAIL);
        return;
    }
    if (downloader.StartTransfer()) return;
    // A refused start leaves its reason in the status field, where the last transfer's outcome
    // would otherwise still stand beside the new choice. A chooser cancelled refuses nothing.
    const TransferResult result = downloader.LastResult();
    if ((result.outcome == TransferOutcome::ImageRefused ||
         result.outcome == TransferOutcome::PortNotOpen) &&
        !result.strMessage.empty())
        window.SetDlgItemText(IDC_LAST_STATUS, result.strMessage.c_str());
}

void CLoaderCommands::Cancel(CDownloader& downloader) {
    downloader.Cancel();
}

void CLoaderCommands::Receive(IDownloaderOwner& window) {
    window.StartElapsedClock();
}

bool CLoaderCommands::MayClose(CDownloader& downloader, const std::function<bool()>& askStop) {
    if (downloader.IsIdle()) return true;
    if (!askStop()) return false;
    // It may have ended by itself while the question was up; then there is nothing to stop.
    downloader.Stop();
    return true;
}
