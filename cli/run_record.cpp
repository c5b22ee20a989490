/*
 * Keeps a row in the flash record for each port's transfer and lists stored rows on request. Open
 * obtains the record, Begin stores the new row's id under the port index, and End finds that id
 * again, completes the row from the port's view and forgets it. Without an open record, Begin and
 * End do nothing and WaitCommitted reports success, so a run that keeps no record needs no
 * separate path. PrintHistory is static and reads its target directly, without touching an
 * object's state.
 */
#include "run_record.h"

#include <chrono>
#include <map>

#include "image_info.h"
#include "port_view.h"
#include "report_formatter.h"
#include "record/flash_history.h"
#include "record/flash_record.h"
#include "session/exit_status.h"
#include "transfer/protocol.h"

namespace {

// A row waits for the disk a few milliseconds; this is for a disk that hangs.
constexpr auto COMMIT_WAIT = std::chrono::seconds(30);

// Open and PrintHistory both translate the target here, so the word "default" leads the two of
// them to the same record.
std::string StoreTarget(const std::string& strTarget) {
    return strTarget == CRunRecord::DEFAULT_TARGET ? std::string() : strTarget;
}

}  // namespace

struct CRunRecord::Impl {
    std::unique_ptr<CFlashRecord> record;
    std::map<int, std::string> running;  // port index -> its row's id
};

CRunRecord::CRunRecord() : m(std::make_unique<Impl>()) {}
CRunRecord::~CRunRecord() = default;

int CRunRecord::Open(const std::string& strTarget, std::string& strError) {
    m->record = CFlashRecord::Open(StoreTarget(strTarget), strError);
    return m->record ? 1 : 0;
}

bool CRunRecord::IsOpen() const { return m->record != nullptr; }
int CRunRecord::InterruptedAtOpen() const { return m->record ? m->record->InterruptedAtOpen() : 0; }

void CRunRecord::Begin(int nIndex, const std::string& strPort, const std::string& strFile,
                       const CImageInfo& image, std::chrono::system_clock::time_point tStart) {
    if (!m->record) return;
    FlashStart start;
    start.strPort = strPort;
    start.strAdapter = CFlashRecord::AdapterName(strPort);
    start.strImageFile = strFile;
    // Only the boot upgrade magic is told apart; an image with any other magic is recorded as the
    // IRD kind.
    start.strImageKind = image.Magic() == MAGIC_BOOT_UPGRADE ? FLASH_KIND_BOOT : FLASH_KIND_IRD;
    start.nDataSize = image.DataSize();
    start.strSha256 = image.FileDigest();
    start.tStart = tStart;
    // A second Begin on the same port replaces the id kept here, so a later End reaches only the
    // newer row.
    m->running[nIndex] = m->record->Begin(start);
}

void CRunRecord::End(int nIndex, const CPortView& view, int nExitStatus) {
    auto it = m->running.find(nIndex);
    // An End without a matching Begin is ignored, and so is a repeated one, because the id is
    // erased below.
    if (!m->record || it == m->running.end()) return;
    FlashEnd end;
    end.strOutcome = view.strOutcomeWord;
    end.nExitCode = nExitStatus;
    end.strMessage = view.strOutcome;
    end.nPackets = view.nPackets;
    end.nAcknowledged = view.nPacketsAcked;
    end.nRefused = view.nNacks;
    end.nUnrecognised = view.nUnknownBytes;
    end.nSilentWaits = view.SilentWaits();
    // Casting before the division keeps the fraction: 2500000 microseconds become 2.5 seconds. A
    // view that has not ended has no end time to measure to, so it gives 0.
    end.dSeconds = view.Ended() ? static_cast<double>(view.ElapsedMicros(view.nEndMicros)) / 1e6 : 0;
    m->record->End(it->second, end);
    m->running.erase(it);
}

int CRunRecord::WaitCommitted(std::string& strError) {
    if (!m->record) return 1;
    if (m->record->WaitCommitted(COMMIT_WAIT)) return 1;
    strError = m->record->LastError();
    // Running out of time need not leave an error behind, so the caller still gets a reason to
    // print.
    if (strError.empty()) strError = "the rows were not committed in time";
    return 0;
}

int CRunRecord::PrintHistory(const std::string& strTarget, const std::string& strSince,
                             const std::string& strPort, const std::string& strFormat,
                             std::FILE* out, std::FILE* err) {
    std::vector<FlashRow> rows;
    std::string error;
    if (!ReadFlashHistory(StoreTarget(strTarget), {strSince, strPort}, rows, error)) {
        std::fprintf(err, "quorvel-send: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // A word other than "json" or "csv" falls through to the text listing; it is not refused here.
    HistoryFormat format = strFormat == "json"  ? HistoryFormat::Json
                           : strFormat == "csv" ? HistoryFormat::Csv
                                                : HistoryFormat::Text;
    std::string text = FormatFlashHistory(rows, format, JSON_SCHEMA_VERSION);
    std::fwrite(text.data(), 1, text.size(), out);
    return std::fflush(out) == 0 ? EXIT_TRANSFER_DONE : EXIT_USAGE;
}
