#pragma once
// CScriptedLine: the far end of the line for the engine's fuzz targets. The engine is linked
// with com_port_scripted.cpp instead of the platform's link, so every byte it reads comes from
// the script and every byte it writes is recorded here, in-process: a fuzz input replays the
// same receiver at tens of thousands of runs a second, with no pty timing in between.
//
// The line also watches the rules that the engine's callers rely on, and aborts (so that
// libFuzzer keeps the input) when one is broken: no I/O while the line is sealed (after the
// transfer ended and the worker was brought to rest), no write while the link is closed (a
// worker that runs while the user-interface thread reopens it).
//
// Thread safety: every member takes the line's lock. The engine's worker and the fuzz target's
// own thread (the engine's user-interface thread) use it at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class CScriptedLine {
public:
    struct Event {
        enum Kind { Sent, Received, Silence, Opened, Closed } kind;
        std::vector<std::uint8_t> bytes;  // Sent: one write; Received: the one byte
    };
    // A script byte that means "nothing arrived within the read's time" rather than a byte. The
    // engine ORs every byte with 0x20, so 0x20 still reaches it as the same code 0x00 would.
    static constexpr std::uint8_t SILENCE = 0x00;

    static CScriptedLine& Instance();

    // Arms the line for one transfer: the receiver's bytes in order, then silence for ever.
    void Load(const std::uint8_t* script, std::size_t count);
    // From now on any I/O is a step after rest (Unseal: the next transfer may start).
    void Seal();
    void Unseal();

    // The transfer has ended (the engine's Finish ran): wakes WaitForReads.
    void EndTranscript();
    // Waits until the engine has asked for at least reads bytes, the script is used up or the
    // transfer has ended. true when the script is used up.
    bool WaitForReads(std::size_t reads);
    std::vector<Event> Events() const;
    // Holds the worker inside its read number reads (1 = the first) once it has its byte, until
    // ReleaseHold: the step that read it completes only then. A target that asks for rest while
    // the worker is held knows exactly which step the worker rests after.
    void HoldAfterRead(std::size_t reads);
    void ReleaseHold();

    // Called by the link.
    void OnOpen();
    void OnClose();
    void OnWrite(const std::uint8_t* bytes, std::size_t count);
    // 1 with the next script byte in *byte, 0 for silence.
    int OnRead(std::uint8_t* byte);

private:
    CScriptedLine() = default;
    void CheckIo(const char* what);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::uint8_t> m_script;
    std::size_t m_nNext = 0;
    std::size_t m_nReads = 0;
    bool m_bExhausted = false;
    bool m_bEnded = false;
    std::size_t m_nHoldAt = 0;  // 0: no hold
    bool m_bHeld = false;
    bool m_bSealed = false;
    bool m_bOpen = false;
    std::vector<Event> m_events;
};
