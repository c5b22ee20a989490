// The platform-free part of CConsoleWake: the lines and their release.

#include "console_wake.h"

#include <chrono>

#include "sender_timings.h"

CConsoleWake::CConsoleWake(std::size_t nLines) : m_hWait(-1), m_hNotify(-1) {
    // Each Line is allocated on its own because its mutexes cannot be moved when the vector grows.
    for (std::size_t i = 0; i < nLines; ++i) m_lines.push_back(std::make_unique<Line>());
}

void CConsoleWake::Attach(std::size_t i, std::intptr_t handle) {
    std::lock_guard<std::mutex> lock(m_lines[i]->mutex);
    m_lines[i]->handle = handle;
    // Cleared for each new transfer, or a byte sent in the previous one would suppress this one's.
    m_lines[i]->bTerminateSent = false;
}

void CConsoleWake::Detach(std::size_t i) {
    // ReleaseLines holds this mutex while it uses the handle, so Detach returns only once that use
    // is over.
    std::lock_guard<std::mutex> lock(m_lines[i]->mutex);
    m_lines[i]->handle = -1;
}

void CConsoleWake::NoteTerminateSent(std::size_t i) {
    m_lines[i]->bTerminateSent = true;
}

std::timed_mutex& CConsoleWake::CancelLock(std::size_t i) {
    return m_lines[i]->cancel;
}

bool CConsoleWake::AnyAttached() {
    for (const auto& line : m_lines) {
        std::lock_guard<std::mutex> lock(line->mutex);
        if (line->handle != -1) return true;
    }
    return false;
}

void CConsoleWake::ReleaseLines() {
    for (const auto& line : m_lines) {
        // A cancel or a start under way is let finish; one that hangs is not waited for.
        std::unique_lock<std::timed_mutex> cancel(line->cancel, std::defer_lock);
        [[maybe_unused]] const bool bCancelDone = cancel.try_lock_for(CANCEL_GRACE);
        std::lock_guard<std::mutex> lock(line->mutex);
        if (line->handle == -1) continue;
        // The exchange returns the old flag: false the first time, so the byte is written; true on
        // a repeat, which only releases the line.
        ReleaseLine(line->handle, !line->bTerminateSent.exchange(true));
    }
}
