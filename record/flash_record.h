#pragma once
// CFlashRecord: the flash record, one row per transfer, in an embedded SQLite file or, for many
// stations, in a PostgreSQL database (rows then wait in the embedded file while the server is
// away and are sent when it is back, each once).
//
// A transfer is recorded in two steps: Begin when it starts (the row says "started"), End when
// it has ended (the same row gets its outcome and figures). A process killed in between leaves
// the row "started"; the next Open on that station marks it "interrupted".
//
// Thread contract: Begin, End, Record and the Wait calls may come from any thread, at the same
// time. Begin, End and Record only queue the row for the writer thread and never wait for the
// disk, so a line thread may call them. WaitCommitted and WaitSent block (never call them on a
// line thread; a station's port loop calls WaitCommitted before it calls for the next unit).
// The destructor writes what is queued, sends what it can within a short grace, then stops its
// threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The image kinds as the record names them.
constexpr const char* FLASH_KIND_IRD = "IRD upgrade";
constexpr const char* FLASH_KIND_BOOT = "Boot upgrade";

// The row's state.
constexpr const char* FLASH_STATE_STARTED = "started";
constexpr const char* FLASH_STATE_ENDED = "ended";
constexpr const char* FLASH_STATE_INTERRUPTED = "interrupted";

// What is known when a transfer starts.
struct FlashStart {
    std::string strPort;       // as the user named it ("/dev/ttyUSB0", "COM7")
    std::string strAdapter;    // the adapter's by-id name or USB serial number, "" when none
    std::string strImageFile;  // the image's file name as given
    std::string strImageKind;  // FLASH_KIND_IRD or FLASH_KIND_BOOT, "" when it was not read
    std::uint32_t nDataSize = 0;   // the header's data size
    std::string strSha256;         // of the whole file, lower-case hex, "" when it was not read
    // When the transfer started; the epoch (default) means "now, when Begin is called".
    std::chrono::system_clock::time_point tStart{};
};

// What is known when it has ended: the engine's outcome word and the sender's exit status for
// it, the text shown, and the figures of the line.
struct FlashEnd {
    std::string strOutcome;  // "success", "no_response", ... (the JSON outcome word)
    int nExitCode = -1;
    std::string strMessage;
    std::uint32_t nPackets = 0;       // packets of the image
    std::uint32_t nAcknowledged = 0;  // data packets the receiver acknowledged
    std::uint32_t nRefused = 0;       // packets and headers the receiver refused
    std::uint32_t nUnrecognised = 0;  // bytes that were no receiver code
    std::uint32_t nSilentWaits = 0;   // waits that ended with nothing at all
    double dSeconds = 0;              // since the receiver confirmed the connection
    // When it ended; the epoch (default) means "now, when End is called".
    std::chrono::system_clock::time_point tEnd{};
};

class CFlashRecord {
public:
    // strTarget: "" for the per-user default file (DefaultPath), a file name, or a
    // "postgresql://" (or "postgres://") connection URI. With a URI the rows go first into an
    // embedded file (strQueueFile, "" for the default one), which holds them until the server
    // has them. strStation: the station's name in the rows, "" for the host name. Returns null
    // and says why in strError when the record cannot be opened (the embedded file at least
    // must open; an unreachable server is no error: rows wait for it).
    static std::unique_ptr<CFlashRecord> Open(const std::string& strTarget, std::string& strError,
                                              const std::string& strStation = {},
                                              const std::string& strQueueFile = {});
    // $XDG_DATA_HOME/quorvel/record.sqlite, else ~/.local/share/quorvel/record.sqlite
    // (%LOCALAPPDATA%\Quorvel\record.sqlite on Windows).
    static std::string DefaultPath();
    // The adapter behind a port: its /dev/serial/by-id name, "" when it has none (a pty, a
    // built-in port, a machine without udev).
    static std::string AdapterName(const std::string& strPort);
    // "" (default), "FILE", "postgresql://...": 1 when it names a PostgreSQL server.
    static int IsServerTarget(const std::string& strTarget);

    virtual ~CFlashRecord() = default;

    // Queues the "started" row of a transfer; returns the row's id (a UUID) for End.
    virtual std::string Begin(const FlashStart& start) = 0;
    // Queues the outcome of the transfer Begin returned strId for.
    virtual void End(const std::string& strId, const FlashEnd& end) = 0;
    // Begin and End in one, for a transfer that was not begun (its start time given).
    virtual std::string Record(const FlashStart& start, const FlashEnd& end) = 0;

    // Waits until every row queued before the call is committed to the embedded file. 1 done,
    // 0 when the time ran out or the file refused a write (LastError says why).
    virtual int WaitCommitted(std::chrono::milliseconds timeout) = 0;
    // With a server: waits until it has every row committed before the call. 1 done, 0 when
    // the time ran out (the rows stay queued). Without one: WaitCommitted.
    virtual int WaitSent(std::chrono::milliseconds timeout) = 0;
    // Rows marked "interrupted" by Open: the transfers a killed run left behind.
    virtual int InterruptedAtOpen() const = 0;
    // The last write error, "" when none.
    virtual std::string LastError() const = 0;
};
