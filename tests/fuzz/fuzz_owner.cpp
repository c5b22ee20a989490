/*
 * Stands in for the engine's front end: it records the texts, boxes and progress range the engine
 * shows and forwards three events to callbacks. One mutex guards the records, since the worker and
 * the target's thread both reach them; the callbacks run outside it.
 */
#include "fuzz_owner.h"

#include <cstdlib>

#include "transfer/control_ids.h"

void CFuzzOwner::SetDlgItemText(int nId, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nId == IDC_RETRY) {
        // Keeps the highest count since Clear, because a later, lower text would otherwise hide a
        // count past the limit.
        const long retry = std::strtol(text, nullptr, 10);
        if (retry > m_nMaxRetry) m_nMaxRetry = retry;
    }
    for (auto& entry : m_lastTexts) {
        if (entry.first == nId) {
            entry.second = text;
            return;
        }
    }
    m_lastTexts.emplace_back(nId, text);
}

std::string CFuzzOwner::GetFilePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return strFilePath;
}

void CFuzzOwner::SetProgressRange(int nUpper) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRange = nUpper;
}

void CFuzzOwner::SetProgressPos(int) {}

void CFuzzOwner::KillElapsedTimer() {
    if (onFinish) onFinish();
}

void CFuzzOwner::MessageBox(const char* text, const char*) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.emplace_back(text);
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that asked for
    // Boxes would deadlock under it.
    if (onBox) onBox(text);
}

// The file path and the callbacks survive, so the callbacks need setting only once.
void CFuzzOwner::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boxes.clear();
    m_lastTexts.clear();
    m_nRange = -1;
    m_nMaxRetry = 0;
}

std::vector<std::string> CFuzzOwner::Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
}

std::string CFuzzOwner::LastText(int nId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_lastTexts)
        if (entry.first == nId) return entry.second;
    return "";
}

int CFuzzOwner::ProgressRange() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRange;
}

long CFuzzOwner::MaxRetryShown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nMaxRetry;
}

void CFuzzOwner::ServePendingCalls() {
    if (onServe) onServe();
}
