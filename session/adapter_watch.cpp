// The platform-free part of CAdapterWatch: the tests' directory of stand-in links and the poll.
#include "adapter_watch.h"

#include <algorithm>
#include <filesystem>

namespace {

constexpr std::chrono::seconds POLL_INTERVAL{1};

}  // namespace

std::vector<SerialPortInfo> CAdapterWatch::List() const {
    if (m_strSeamDir.empty()) return SystemList();
    std::vector<SerialPortInfo> found;
    std::error_code err;
    for (const auto& entry : std::filesystem::directory_iterator(m_strSeamDir, err)) {
        std::error_code gone;
        const std::filesystem::path device = std::filesystem::canonical(entry.path(), gone);
        if (gone) continue;  // a link whose device has gone is no adapter
        SerialPortInfo info;
        info.strById = entry.path().string();
        info.strDevice = device.string();
        info.strDescription = entry.path().filename().string();
        found.push_back(std::move(info));
    }
    std::sort(found.begin(), found.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return a.strById < b.strById;
    });
    return found;
}

bool CAdapterWatch::PollDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPoll < POLL_INTERVAL) return false;
    m_lastPoll = now;
    return true;
}
