// quorvel-engine-host PORT[,PORT...] FILE: the engine and the link with nothing else, one engine
// per port, all started at once. Its owner takes every update and does nothing with it, so the
// figures of this host are those of the engine and the link alone: read beside quorvel-send's,
// the difference is what the command line's reporting costs. Prints nothing; exit status 0 when
// every transfer ended in success.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "serial/port_map.h"
#include "transfer/downloader.h"
#include "transfer/downloader_owner.h"

namespace {

class CSilentOwner : public IDownloaderOwner {
public:
    CSilentOwner(std::string file, std::string port)
        : m_strFile(std::move(file)), m_strPort(std::move(port)) {}
    void SetDlgItemText(int, const char*) override {}
    std::string GetFilePath() override { return m_strFile; }
    int ChooseFile() override { return 0; }
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    std::string GetSelectedPort() override { return m_strPort; }
    int StartElapsedClock() override { return 1; }
    void KillElapsedTimer() override {}
    void MessageBox(const char*, const char*) override {}
    void ApplyUpdates(const std::vector<OwnerUpdate>&) override {}

private:
    std::string m_strFile;
    std::string m_strPort;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvel-engine-host PORT[,PORT...] FILE\n");
        return 64;
    }
    // Only the ports named are lines; a slip to COM1..COM4 meets /dev/null.
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) CPortMap::Redirect(n, "/dev/null");
    std::vector<std::string> ports;
    std::stringstream list(argv[1]);
    for (std::string port; std::getline(list, port, ',');)
        if (!port.empty()) ports.push_back(port);

    std::vector<std::unique_ptr<CSilentOwner>> owners;
    std::vector<std::unique_ptr<CDownloader>> engines;
    for (const std::string& port : ports) {
        owners.push_back(std::make_unique<CSilentOwner>(argv[2], port));
        engines.push_back(std::make_unique<CDownloader>());
        if (engines.back()->Init(owners.back().get(), port.c_str()) != 1) return 2;
    }
    for (auto& engine : engines)
        if (engine->StartTransfer() != 1) return 2;
    int status = 0;
    for (auto& engine : engines) {
        while (!engine->WaitIdle(std::chrono::hours(1))) {
        }
        if (engine->LastResult().outcome != TransferOutcome::Success) status = 1;
    }
    return status;
}
