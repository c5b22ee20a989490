/*
 * Plays the receiver from a byte script and records each step on the link as an event. The link's
 * calls arrive on the engine's threads while the target loads, waits, holds and seals from its
 * own; one mutex guards the state they share and one condition variable wakes both sides. Load
 * starts a new transcript but leaves the open and sealed flags as they are.
 */
#include "scripted_line.h"

#include <cstdio>
#include <cstdlib>

CScriptedLine& CScriptedLine::Instance() {
    static CScriptedLine line;
    return line;
}

void CScriptedLine::Load(const std::uint8_t* script, std::size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.assign(script, script + count);
    m_nNext = 0;
    m_nReads = 0;
    m_bExhausted = false;
    m_bEnded = false;
    m_nHoldAt = 0;
    m_bHeld = false;
    m_events.clear();
}

void CScriptedLine::Seal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSealed = true;
}

void CScriptedLine::Unseal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSealed = false;
}

void CScriptedLine::EndTranscript() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
    m_cv.notify_all();
}

bool CScriptedLine::WaitForReads(std::size_t reads) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Also ends on exhaustion or on the engine's finish, as the count may never be reached.
    m_cv.wait(lock, [&] { return m_bExhausted || m_bEnded || m_nReads >= reads; });
    return m_bExhausted;
}

void CScriptedLine::HoldAfterRead(std::size_t reads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nHoldAt = reads;
}

void CScriptedLine::ReleaseHold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nHoldAt = 0;
    m_bHeld = false;
    m_cv.notify_all();
}

std::vector<CScriptedLine::Event> CScriptedLine::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

// Called with the lock held.
void CScriptedLine::CheckIo(const char* what) {
    if (m_bSealed) {
        std::fprintf(stderr, "scripted line: %s after the transfer ended and the worker rested\n",
                     what);
        std::abort();
    }
}

void CScriptedLine::OnOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CheckIo("an open");
    m_bOpen = true;
    m_events.push_back({Event::Opened, {}});
}

void CScriptedLine::OnClose() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CheckIo("a close");
    m_bOpen = false;
    m_events.push_back({Event::Closed, {}});
}

void CScriptedLine::OnWrite(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    CheckIo("a write");
    if (!m_bOpen) {
        std::fprintf(stderr, "scripted line: a write on a link that is not open\n");
        std::abort();
    }
    m_events.push_back({Event::Sent, std::vector<std::uint8_t>(bytes, bytes + count)});
}

int CScriptedLine::OnRead(std::uint8_t* byte) {
    std::unique_lock<std::mutex> lock(m_mutex);
    CheckIo("a read");
    ++m_nReads;
    int got = 0;
    if (m_nNext < m_script.size()) {
        const std::uint8_t next = m_script[m_nNext++];
        // Silence uses up a script byte and counts as a read, but returns 0 like a timeout.
        if (next != SILENCE) {
            *byte = next;
            got = 1;
        }
    } else {
        // Set by the first read past the end: a script of 5 bytes is exhausted at the sixth read.
        m_bExhausted = true;
    }
    if (got)
        m_events.push_back({Event::Received, {*byte}});
    else
        m_events.push_back({Event::Silence, {}});
    // A hold at 3 lets the third read record its event and wake WaitForReads, then blocks before
    // returning. The wait gives up the mutex, so ReleaseHold can get in. Zero means no hold.
    if (m_nHoldAt != 0 && m_nReads == m_nHoldAt) m_bHeld = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return !m_bHeld; });
    return got;
}
