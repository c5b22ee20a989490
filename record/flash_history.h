#pragma once
// The flash record read back: the rows of a store (either kind, through the same query) and
// their listing as text, JSON or CSV, with a summary per image and per port.
//
// Thread safety: none needed; each call opens its own connection.

#include <cstdint>
#include <string>
#include <vector>

struct FlashRow {
    std::string strId;
    std::string strState;  // FLASH_STATE_*
    std::string strStarted, strEnded;  // UTC, "2026-12-19T05:41:55.123Z"; ended "" while started
    std::string strStation, strPort, strAdapter;
    std::string strImageFile, strImageKind;
    std::uint32_t nDataSize = 0;
    std::string strSha256;
    std::string strOutcome;
    int nExitCode = -1;
    std::string strMessage;
    std::uint32_t nPackets = 0, nAcknowledged = 0, nRefused = 0, nUnrecognised = 0,
                  nSilentWaits = 0;
    double dSeconds = 0;
};

struct HistoryQuery {
    std::string strSince;  // "YYYY-MM-DD" or a UTC time as the rows hold it; "" for all
    std::string strPort;   // exactly this port; "" for all
};

enum class HistoryFormat { Text, Json, Csv };

// The rows of strTarget (as CFlashRecord::Open takes it) that match, oldest first. 1 done, 0
// when the store cannot be read (strError says why). A missing default file is an empty record.
int ReadFlashHistory(const std::string& strTarget, const HistoryQuery& query,
                     std::vector<FlashRow>& rows, std::string& strError);

// The listing: the rows, then the summary per image and per port (units, passed, failed,
// interrupted). Text for a person; JSON one document {"schema":N,"rows":[...],"images":[...],
// "ports":[...]} where N is the caller's JSON schema number (the sender's other records carry the
// same); CSV the rows only, with a header line.
std::string FormatFlashHistory(const std::vector<FlashRow>& rows, HistoryFormat format,
                               int nJsonSchema);
