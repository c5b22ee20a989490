// The link on the Win32 communications interface: a port opened for overlapped I/O, a read that
// asks only for what the driver has queued, a write that waits for its own completion, and the
// 50 short polls of ReadChar on a private event that nothing signals.
//
// Where Windows differs from the POSIX link, and why:
// - The write-stall bound cannot watch a write make progress byte by byte: an overlapped write
//   is one request. The wait on it is cut into slices of WRITE_STALL_MS; a slice in which the
//   driver's output queue did not shrink (and the write did not complete) is a stall, and the
//   write is cancelled. Without flow control a real line always drains, so only a wedged
//   adapter or a far end that stopped reading gets there.
// - The hang-up report comes from the errors a vanished device gives (ERROR_ACCESS_DENIED,
//   ERROR_BAD_COMMAND, ERROR_DEVICE_REMOVED, ERROR_GEN_FAILURE), not from POLLHUP.
// - A wait of 1 ms lasts a whole timer tick (15.6 ms by default). The polling window of ReadChar
//   is 50 waits of 1 ms, so an open port asks for a 1 ms timer while it is open.
// - Wine completes an overlapped read that finds nothing with ERROR_TIMEOUT instead of success
//   with 0 bytes; Read treats it as the failed read it is reported as (0 bytes, errors cleared),
//   which is what success with 0 bytes comes to.

#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "com_port.h"
#include "link_timings.h"

namespace {

constexpr DWORD WRITE_STALL_MS = static_cast<DWORD>(WRITE_STALL.count());
constexpr DWORD QUEUE_SIZE = 4096;
constexpr DWORD PURGE_BOTH = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD PURGE_INPUT = PURGE_RXABORT | PURGE_RXCLEAR;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::intptr_t AsValue(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// "COM10" and above exist only in the device namespace: CreateFileA("COM10") fails with
// ERROR_FILE_NOT_FOUND. "COM1".."COM9" are also kept as DOS names, so they go as they stand, as
// does anything else the user typed (a "\\.\" name already, a path to a device).
std::string OpenName(const std::string& portName) {
    if (portName.size() < 5) return portName;
    if (std::toupper(static_cast<unsigned char>(portName[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(portName[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(portName[2])) != 'M')
        return portName;
    for (size_t i = 3; i < portName.size(); ++i) {
        if (portName[i] < '0' || portName[i] > '9') return portName;
    }
    return "\\\\.\\" + portName;
}

std::string SystemReason(DWORD err) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
        nullptr);
    std::string reason;
    if (n > 0 && text != nullptr) reason.assign(text, n);
    if (text != nullptr) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    if (reason.empty()) reason = "system error " + std::to_string(err);
    return reason;
}

// The errno that the front ends' advice understands, for the system's reason.
int NearestErrno(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:  // what a port held by another handle gives
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// The errors a device gives once it has gone (an adapter unplugged, a driver that lost it).
bool DeviceGone(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_BAD_COMMAND || err == ERROR_DEVICE_REMOVED ||
           err == ERROR_OPERATION_ABORTED || err == ERROR_GEN_FAILURE ||
           err == ERROR_DEVICE_NOT_CONNECTED || err == ERROR_INVALID_HANDLE;
}

// A handle that opened but is no communications device (a file, a pipe, a printer): an
// application-defined code (bit 29), reported as "not a serial device".
constexpr DWORD ERROR_NOT_A_LINE = 0x20000001;

// The test seam for a pulled adapter (Wine gives a pty's going no error at all): with
// QUORVEL_TEST_GONE_AFTER=N in the environment, a port fails as a removed adapter's does once
// N more bytes have been written.
long long SeamGoneAfter() {
    char text[32] = {};
    const DWORD n = GetEnvironmentVariableA("QUORVEL_TEST_GONE_AFTER", text, sizeof text);
    if (n == 0 || n >= sizeof text) return -1;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end != text && value >= 0 ? value : -1;
}

void CloseIfSet(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

constexpr long long SEAM_GONE = -2;  // nSeamGoneAfter once the seam's adapter has gone

}  // namespace

// The Win32 link's own part. It keeps no line settings to put back at Close (yet).
struct CComPort::Impl {
    // The events of the read and the write OVERLAPPED records, made anew by each Open and
    // released by Close.
    HANDLE hReadEvent = nullptr;
    HANDLE hWriteEvent = nullptr;
    // A test seam that makes the port fail as a removed adapter's does once this many more
    // bytes have been written (-1: never). Under Wine a pty's going gives no error.
    long long nSeamGoneAfter = -1;
    // The last I/O failed as a removed adapter's does.
    bool bIoGone = false;

    // An I/O failed as a removed adapter's does.
    void NoteGone(CComPort& port) {
        port.m_bHangupSeen = true;
        bIoGone = true;
    }
};

void CComPort::DropLockMarks() {}

bool CComPort::LooksGone() {
    return m_pImpl->bIoGone;
}

CComPort::CComPort() : m_pImpl(std::make_unique<Impl>()) {}

CComPort::~CComPort() {
    Close();
}

int CComPort::OpenDevice(const std::string& name, const char* settings) {
    HANDLE hRead = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (hRead == nullptr) return 0;
    HANDLE hWrite = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (hWrite == nullptr) {
        CloseHandle(hRead);
        return 0;
    }
    Impl& impl = *m_pImpl;
    CloseIfSet(impl.hReadEvent);
    CloseIfSet(impl.hWriteEvent);
    impl.hReadEvent = hRead;
    impl.hWriteEvent = hWrite;

    const std::string device = OpenName(m_strDevice);
    impl.bIoGone = false;

    // Share mode 0: no other program, and no second handle of this one, gets the port.
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return RefuseOpen(name, device, static_cast<int>(err));
    }
    // Only a communications device is a line: a file named as the port would be overwritten by
    // the protocol. Nothing has been written to it yet.
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        CloseHandle(h);
        return RefuseOpen(name, device, static_cast<int>(ERROR_NOT_A_LINE));
    }
    Opened(AsValue(h));
    impl.nSeamGoneAfter = SeamGoneAfter();
    timeBeginPeriod(1);

    // Once the handle is valid nothing more is checked: a driver that refuses a setting still
    // serves as the open port.
    SetCommMask(h, EV_RXCHAR);
    SetupComm(h, QUEUE_SIZE, QUEUE_SIZE);
    PurgeComm(h, PURGE_BOTH);
    BuildCommDCBA(settings ? settings : "", &dcb);
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // The rest of the line is set too, not inherited from the port's last program: DSR
    // sensitivity or CTS/DSR flow control would stop every reply on a three-wire cable, and an
    // abort-on-error port fails every I/O after one framing error until it is cleared.
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    SetCommState(h, &dcb);
    // Reads return what is there at once; writes have no total time-out, which would cut a
    // 1024-byte packet short while WriteFile still reports it written.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(h, &timeouts);
    return 1;
}

void CComPort::Close() {
    if (m_state == HandleState::Open) {
        HANDLE h = AsHandle(m_hPort);
        SetCommMask(h, 0);
        // After a drain the output has left; purging only the input then loses nothing late.
        PurgeComm(h, m_bDrained ? PURGE_INPUT : PURGE_BOTH);
        CloseHandle(h);
        timeEndPeriod(1);
    }
    CloseIfSet(m_pImpl->hReadEvent);
    CloseIfSet(m_pImpl->hWriteEvent);
    m_hPort = 0;
    m_state = HandleState::None;
}

int CComPort::Write(const void* buffer, unsigned length) {
    if (m_state == HandleState::None) return 0;
    if (m_state == HandleState::Invalid || !buffer) return 1;  // the system refuses; not reported

    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    const DWORD total =
        length != 0 ? length : static_cast<DWORD>(std::strlen(static_cast<const char*>(buffer)));
    if (total == 0) return 1;
    m_bDrained = false;
    HANDLE h = AsHandle(m_hPort);
    Impl& impl = *m_pImpl;
    if (impl.nSeamGoneAfter == SEAM_GONE) return 1;
    if (impl.nSeamGoneAfter >= 0) {
        if (impl.nSeamGoneAfter < static_cast<long long>(total)) {
            // The adapter goes as this write begins: nothing of it leaves.
            impl.nSeamGoneAfter = SEAM_GONE;
            impl.NoteGone(*this);
            return 1;
        }
        impl.nSeamGoneAfter -= total;
    }
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = impl.hWriteEvent;

    DWORD done = 0;
    if (WriteFile(h, bytes, total, nullptr, &ov)) {
        GetOverlappedResult(h, &ov, &done, FALSE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        // The output queue when the write began, then at the end of each slice.
        COMSTAT start;
        std::memset(&start, 0, sizeof start);
        DWORD startErrors = 0;
        DWORD queued = ClearCommError(h, &startErrors, &start) ? start.cbOutQue : MAXDWORD;
        for (;;) {
            if (WaitForSingleObject(ov.hEvent, WRITE_STALL_MS) != WAIT_TIMEOUT) {
                if (GetOverlappedResult(h, &ov, &done, TRUE)) break;
                const DWORD err = GetLastError();
                if (err == ERROR_IO_INCOMPLETE) continue;
                if (DeviceGone(err)) impl.NoteGone(*this);
                DWORD errors = 0;
                ClearCommError(h, &errors, nullptr);
                break;
            }
            COMSTAT stat;
            std::memset(&stat, 0, sizeof stat);
            DWORD errors = 0;
            if (ClearCommError(h, &errors, &stat) && stat.cbOutQue < queued) {
                queued = stat.cbOutQue;  // the line moves: a slow write, not a stalled one
                continue;
            }
            CancelIoEx(h, &ov);
            GetOverlappedResult(h, &ov, &done, TRUE);
            ClearCommError(h, &errors, nullptr);
            break;
        }
    } else {
        if (DeviceGone(GetLastError())) impl.NoteGone(*this);
        DWORD errors = 0;
        ClearCommError(h, &errors, nullptr);
    }
    NoteWritten(bytes, done);
    return 1;
}

unsigned CComPort::Read(void* buffer, unsigned maxCount) {
    if (m_state != HandleState::Open || !buffer || maxCount == 0) return 0;
    HANDLE h = AsHandle(m_hPort);
    Impl& impl = *m_pImpl;
    if (impl.nSeamGoneAfter == SEAM_GONE) {
        impl.NoteGone(*this);
        return 0;
    }
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    DWORD errors = 0;
    if (!ClearCommError(h, &errors, &stat)) {
        if (DeviceGone(GetLastError())) impl.NoteGone(*this);
        stat.cbInQue = 0;
    } else {
        impl.bIoGone = false;  // the device answers again
    }
    DWORD n = stat.cbInQue;
    if (maxCount < n) n = maxCount;
    if (n == 0) return 0;

    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = impl.hReadEvent;
    DWORD got = 0;
    if (ReadFile(h, buffer, n, nullptr, &ov)) {
        GetOverlappedResult(h, &ov, &got, FALSE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        for (;;) {
            if (GetOverlappedResult(h, &ov, &got, TRUE)) break;
            const DWORD err = GetLastError();
            if (err == ERROR_IO_INCOMPLETE) continue;
            if (DeviceGone(err)) impl.NoteGone(*this);
            ClearCommError(h, &errors, nullptr);
            break;  // the count the failed completion reported
        }
    } else {
        if (DeviceGone(GetLastError())) impl.NoteGone(*this);
        ClearCommError(h, &errors, nullptr);
        return 0;
    }
    return NoteRead(buffer, static_cast<unsigned>(got));
}

int CComPort::ReadChar(unsigned char* place) {
    unsigned char byte = 0;
    if (Read(&byte, 1) == 1) {
        TakeLineBusy();
        *place = byte;
        return 1;
    }
    // After a write the window opens only once its bytes can have left the line: the polls
    // for their time on the line come on top of the usual ones.
    const long long busy = TakeLineBusy().count();
    const long long pollNs = std::chrono::nanoseconds(READ_POLL_WAIT).count();
    const int polls = READ_POLLS + static_cast<int>((busy + pollNs - 1) / pollNs);
    // Nothing ever signals this event: every wait on it lasts its full time.
    HANDLE hPoll = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool bGot = false;
    for (int i = 0; i < polls && !bGot; ++i) {
        const DWORD waitMs = static_cast<DWORD>(READ_POLL_WAIT.count());
        if (hPoll != nullptr) {
            WaitForSingleObject(hPoll, waitMs);
        } else {
            Sleep(waitMs);
        }
        bGot = Read(&byte, 1) == 1;
    }
    if (hPoll != nullptr) CloseHandle(hPoll);
    if (!bGot) return 0;
    *place = byte;
    return 1;
}

int CComPort::Drain() {
    if (m_state != HandleState::Open) return 0;
    FlushFileBuffers(AsHandle(m_hPort));
    // The last bytes may still sit in a USB adapter's FIFO (under Wine, a pty's flip buffer).
    Sleep(static_cast<DWORD>(DRAIN_SETTLE.count()));
    m_bDrained = true;
    return 1;
}

void CComPort::ShowOpenError(const std::string& portName, const std::string& device, int err,
                             const std::string& holder) {
    const DWORD code = static_cast<DWORD>(err);
    if (code == ERROR_NOT_A_LINE) {
        m_nOpenErrno = ENOTTY;
        m_strOpenError = device + ": not a serial device";
        ReportOpenError(portName);
        return;
    }
    std::string reason = SystemReason(code);
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
        reason += ": the port is in use by " + (holder.empty() ? "another program" : holder);
    m_nOpenErrno = NearestErrno(code);
    m_strOpenError = device + ": " + reason;
    ReportOpenError(portName);
}
