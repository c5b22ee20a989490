#pragma once
// CComPort: the system's only access to a serial line.
//
// Results follow the house rule (1 done, 0 not done) with the link's own quirks that callers
// rely on: Write returns 1 for every call on a link that holds a handle, even one whose Open
// failed; only a link with no handle at all (new, or after Close) returns 0.
//
// Thread safety: none. One thread at a time uses a link. In the engine, Open and Close run on
// the user-interface thread while the worker is parked; Write, WriteChar and ReadChar run on the
// worker during a transfer. A tap (SetTap) runs on whichever thread does the I/O that feeds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CComPort {
public:
    // Shows the link's one message (the port name followed by " Open Error!") with the system's
    // reason as detail. Without a handler the message goes to standard error.
    using MessageHandler = std::function<void(const std::string& text, const std::string& detail)>;

    // A tap sees every byte that crosses the line, for a trace of what really went over it:
    // after each Write the bytes handed to the driver (a prefix of the buffer, all of it unless
    // the write failed), after each Read the bytes taken (ReadChar reads through Read). It is
    // not called when nothing moved. It runs on the thread doing the I/O (the engine's worker
    // during a transfer), inside Write or Read: it must be quick and must not call back into
    // this link. The bytes are valid only during the call.
    enum class TapDirection { Sent, Received };
    using Tap =
        std::function<void(TapDirection direction, const std::uint8_t* bytes, unsigned count)>;

    // The link's one message is the port name followed by this (it begins with a space).
    static constexpr const char* OPEN_ERROR_SUFFIX = " Open Error!";

    // What a handle slot holds.
    enum class HandleState { None, Invalid, Open };

    CComPort();
    virtual ~CComPort();
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    // Opens portName ("COM1".."COM4" or a device path) and applies settings ("115200,N,8,1").
    // 1 when the port is open; 0 when it is not (the message has been shown).
    int Open(const char* portName, const char* settings);
    // Flushes both directions, puts back the line settings the port had before Open (a getty
    // or another tool finds its line as it left it) and closes; afterwards the link holds no
    // handle.
    void Close();
    // Writes length bytes (0: the buffer is a zero-terminated text) and returns when they have
    // been handed to the driver. 0 only when the link holds no handle.
    int Write(const void* buffer, unsigned length);
    // Takes at most maxCount of the bytes already waiting; never waits. Returns the count taken.
    unsigned Read(void* buffer, unsigned maxCount);
    // One byte: 1 with the byte stored in *place, 0 (place untouched) when none came in time.
    int ReadChar(unsigned char* place);
    // Sends the low 8 bits of value; the result of the Write that sends it.
    int WriteChar(int value);

    // Waits until every byte written has left the line, so that a closing purge loses nothing.
    // 1 done, 0 when there is no open port.
    int Drain();

    void SetMessageHandler(MessageHandler handler);
    // Replaces the tap (an empty one removes it). Only while no other thread uses the link.
    void SetTap(Tap tap);
    HandleState State() const;
    // The descriptor (a handle on Win32) while State() is Open, else -1: for a program's
    // last-moment release from its signal path, when this object cannot be used any more.
    std::intptr_t NativeHandle() const { return m_state == HandleState::Open ? m_hPort : -1; }
    // The same last-moment release for the marks the links leave outside the port: removes
    // the lock files of every port this process holds (POSIX; nothing on Windows).
    static void DropLockMarks();
    // The system's reason for the last failed Open, empty after a successful one.
    const std::string& LastOpenError() const { return m_strOpenError; }
    // The errno of the last failed Open, 0 after a successful one (on Windows the system's error
    // code translated to the nearest errno: ENOENT no such port, EBUSY held by another program).
    int LastOpenErrno() const { return m_nOpenErrno; }
    // The port hung up or vanished (far end closed, adapter unplugged) since the last Open.
    // The link itself stays quiet about it; a front end reports it once.
    bool HungUp() const { return m_bHangupSeen.load(); }
    // The port has been gone for at least grace (its device node removed, or the line hung up
    // and its node no longer opens; on Windows, pending I/O failing as a removed adapter's
    // does). A node that comes back within grace starts the count again. Only the thread
    // doing the I/O calls it; cheap enough for every pass of a transfer.
    bool GoneFor(std::chrono::milliseconds grace);

private:
    // The platform's own part of a link (its handles and events, the line settings Open found,
    // its lock mark), defined by the platform's file; made once with the link, so no call on
    // the line allocates for it.
    struct Impl;

    // The platform's part of Open, once the shared start has been made (the flags cleared, the
    // line rate and m_strDevice noted): the device's own checks, its open and its settings.
    // Ends in Opened (1) or RefuseOpen (0).
    int OpenDevice(const std::string& portName, const char* settings);
    // The port is open on handle, with no open error.
    void Opened(std::intptr_t handle);
    // The open failed for err: the link holds an invalid handle (Write still answers 1, see
    // above) and the message has been shown. Returns 0, Open's result.
    int RefuseOpen(const std::string& portName, const std::string& device, int err,
                   const std::string& holder = "");
    // holder: who has the port ("minicom (pid 1234)"), when that is known.
    void ShowOpenError(const std::string& portName, const std::string& device, int err,
                       const std::string& holder = "");
    // Shows the port name with OPEN_ERROR_SUFFIX and m_strOpenError as its detail.
    void ReportOpenError(const std::string& portName);
    // Whether the port looks gone at this moment (the platform's look at it).
    bool LooksGone();
    // The character time of the settings text (115200 8N1 when it does not parse).
    void NoteLineRate(const char* settings);
    // count bytes of bytes were handed to the driver: the tap sees them, and they occupy the
    // line for their character times.
    void NoteWritten(const unsigned char* bytes, std::size_t count);
    // Read took count bytes into buffer: the tap sees them. Returns count.
    unsigned NoteRead(const void* buffer, unsigned count);
    // The written bytes' time still owed to the next reply window; the next one owes none.
    std::chrono::nanoseconds TakeLineBusy();

    std::unique_ptr<Impl> m_pImpl;
    // A descriptor (Windows: a HANDLE) when State() is Open; -1 (INVALID_HANDLE_VALUE) after
    // a failed Open.
    std::intptr_t m_hPort = -1;
    HandleState m_state = HandleState::None;
    // The far end or the adapter went away. Written by the thread doing the I/O, read by any.
    std::atomic<bool> m_bHangupSeen{false};
    bool m_bDrained = false;  // nothing written since the last Drain: Close has no output to purge
    int m_nOpenErrno = 0;
    std::string m_strOpenError;
    MessageHandler m_messageHandler;
    Tap m_tap;
    std::string m_strDevice;  // what Open opened, for the look at whether it is still there
    // Since when the port has looked gone (none: it has not), and when it was last looked at.
    std::chrono::steady_clock::time_point m_goneSince{};
    bool m_bGoneNow = false;
    std::chrono::steady_clock::time_point m_lastLook{};
    // The bytes written since the last wait are still on the line for this long at the line's
    // rate: the next reply window starts only after them.
    std::chrono::nanoseconds m_lineBusy{0};
    std::chrono::nanoseconds m_byteTime{0};  // one character at the line's settings
};
