/*
 * Reads recorded transfers from a server or a SQLite file and renders them as text, JSON or CSV.
 * ReadFlashHistory fills a vector of rows; FormatFlashHistory works on such a vector without going
 * back to the store. The text and JSON forms also build a Summary, which sorts the rows into a
 * Tally per image and per port, while CSV writes the rows alone. Rows are written in the order
 * they have in the vector.
 */
#include "flash_history.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "flash_record.h"
#include "pg_store.h"
#include "record_host.h"
#include "sqlite_store.h"

namespace {

// Each row raises nUnits and exactly one of the other four counters, so those four add up to
// nUnits.
struct Tally {
    int nUnits = 0, nPassed = 0, nFailed = 0, nInterrupted = 0, nRunning = 0;
    void Add(const FlashRow& r) {
        ++nUnits;
        // The state is tested before the outcome: an interrupted or still running row counts as
        // neither passed nor failed, whatever its outcome says.
        if (r.strState == FLASH_STATE_INTERRUPTED) {
            ++nInterrupted;
        } else if (r.strState == FLASH_STATE_STARTED) {
            ++nRunning;
        } else if (r.strOutcome == "success") {
            ++nPassed;
        } else {
            ++nFailed;
        }
    }
};

// Per image (file name and digest) and per port (station and port), in order of first use.
struct Summary {
    std::vector<std::pair<std::pair<std::string, std::string>, Tally>> images, ports;
    std::vector<std::string> kinds;  // beside images
    // Linear search that appends an empty Tally when the pair is missing. The reference points
    // into the vector and is good until the next push_back on it, so the constructor uses it at
    // once.
    static Tally& Find(std::vector<std::pair<std::pair<std::string, std::string>, Tally>>& list,
                       const std::string& a, const std::string& b, bool& bNew) {
        for (auto& [key, tally] : list) {
            if (key.first == a && key.second == b) {
                bNew = false;
                return tally;
            }
        }
        bNew = true;
        list.push_back({{a, b}, Tally{}});
        return list.back().second;
    }
    explicit Summary(const std::vector<FlashRow>& rows) {
        for (const FlashRow& r : rows) {
            bool bNew = false;
            Find(images, r.strImageFile, r.strSha256, bNew).Add(r);
            // bNew still tells about the image here; the port lookup below overwrites it. One kind
            // is pushed per new image, which keeps kinds[i] in step with images[i]; later rows of
            // that image do not change it.
            if (bNew) kinds.push_back(r.strImageKind);
            Find(ports, r.strStation, r.strPort, bNew).Add(r);
        }
    }
};

std::string Padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string Seconds(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", d);
    return text;
}

std::string TallyText(const Tally& t) {
    std::string s = std::to_string(t.nUnits) + (t.nUnits == 1 ? " unit, " : " units, ") +
                    std::to_string(t.nPassed) + " passed, " + std::to_string(t.nFailed) +
                    " failed";
    // Shown when not zero: one passed unit gives "1 unit, 1 passed, 0 failed" with nothing after
    // it.
    if (t.nInterrupted) s += ", " + std::to_string(t.nInterrupted) + " interrupted";
    if (t.nRunning) s += ", " + std::to_string(t.nRunning) + " running";
    return s;
}

std::string Text(const std::vector<FlashRow>& rows) {
    if (rows.empty()) return "No transfers recorded.\n";
    const std::vector<std::string> head = {"Started (UTC)", "Station", "Port", "Image", "Outcome",
                                           "Exit", "Seconds", "Packets", "Message"};
    std::vector<std::vector<std::string>> cells;
    for (const FlashRow& r : rows) {
        // A row that has not ended shows its state in the Outcome column and leaves exit, seconds
        // and packets blank, so that its figures are not read as results.
        bool bEnded = r.strState == FLASH_STATE_ENDED;
        cells.push_back({r.strStarted, r.strStation, r.strPort, r.strImageFile,
                         bEnded ? r.strOutcome : r.strState,
                         bEnded ? std::to_string(r.nExitCode) : "",
                         bEnded ? Seconds(r.dSeconds) : "",
                         bEnded ? std::to_string(r.nAcknowledged) + "/" + std::to_string(r.nPackets)
                                : "",
                         r.strMessage});
    }
    std::vector<size_t> width(head.size());
    for (size_t c = 0; c < head.size(); ++c) {
        // At least the heading's width, then the widest cell; every row has as many cells as head,
        // which the index c needs.
        width[c] = head[c].size();
        for (const auto& row : cells) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& row) {
        std::string s;
        for (size_t c = 0; c < row.size(); ++c) {
            // The last column is not padded, and the loop below strips the blanks left by an empty
            // message.
            s += c + 1 == row.size() ? row[c] : Padded(row[c], width[c]) + "  ";
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s + "\n";
    };
    std::string out = line(head);
    for (const auto& row : cells) out += line(row);
    Summary sum(rows);
    out += "\nBy image:\n";
    for (size_t i = 0; i < sum.images.size(); ++i) {
        const auto& [key, tally] = sum.images[i];
        // The digest is cut to its first 16 characters for display; the grouping still uses the
        // whole of it.
        out += "  " + key.first + " (" + (sum.kinds[i].empty() ? "not read" : sum.kinds[i]) +
               ", SHA-256 " + (key.second.empty() ? "-" : key.second.substr(0, 16)) + "): " +
               TallyText(tally) + "\n";
    }
    out += "By port:\n";
    for (const auto& [key, tally] : sum.ports) {
        out += "  " + key.second + " on " + key.first + ": " + TallyText(tally) + "\n";
    }
    return out;
}

nlohmann::json TallyJson(const Tally& t) {
    return {{"units", t.nUnits},
            {"passed", t.nPassed},
            {"failed", t.nFailed},
            {"interrupted", t.nInterrupted},
            {"running", t.nRunning}};
}

std::string Json(const std::vector<FlashRow>& rows, int nSchema) {
    nlohmann::json out;
    out["schema"] = nSchema;
    out["rows"] = nlohmann::json::array();
    for (const FlashRow& r : rows) {
        // Unlike the text form, each row carries all its fields in any state, so a reader has to
        // check state before using the figures.
        out["rows"].push_back({{"id", r.strId},
                               {"state", r.strState},
                               {"started_utc", r.strStarted},
                               {"ended_utc", r.strEnded},
                               {"station", r.strStation},
                               {"port", r.strPort},
                               {"adapter", r.strAdapter},
                               {"image_file", r.strImageFile},
                               {"image_kind", r.strImageKind},
                               {"data_size", r.nDataSize},
                               {"image_sha256", r.strSha256},
                               {"outcome", r.strOutcome},
                               {"exit_code", r.nExitCode},
                               {"message", r.strMessage},
                               {"packets", r.nPackets},
                               {"acknowledged", r.nAcknowledged},
                               {"refused", r.nRefused},
                               {"unrecognised_bytes", r.nUnrecognised},
                               {"silent_waits", r.nSilentWaits},
                               {"seconds", r.dSeconds}});
    }
    Summary sum(rows);
    out["images"] = nlohmann::json::array();
    for (size_t i = 0; i < sum.images.size(); ++i) {
        nlohmann::json j = TallyJson(sum.images[i].second);
        j["image_file"] = sum.images[i].first.first;
        j["image_sha256"] = sum.images[i].first.second;
        j["image_kind"] = sum.kinds[i];
        out["images"].push_back(j);
    }
    out["ports"] = nlohmann::json::array();
    for (const auto& [key, tally] : sum.ports) {
        nlohmann::json j = TallyJson(tally);
        j["station"] = key.first;
        j["port"] = key.second;
        out["ports"].push_back(j);
    }
    // Names and messages are the user's bytes: not every one is UTF-8.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A field with a comma, quote or line break is wrapped in quotes and its own quotes are doubled:
// 5" disk, old gives "5"" disk, old".
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// The heading names 20 columns and fields lists 20 values in the same order; a new column has to
// go into both at the same place. With no rows the heading is still written.
std::string Csv(const std::vector<FlashRow>& rows) {
    std::string out =
        "id,state,started_utc,ended_utc,station,port,adapter,image_file,image_kind,data_size,"
        "image_sha256,outcome,exit_code,message,packets,acknowledged,refused,unrecognised_bytes,"
        "silent_waits,seconds\r\n";
    char seconds[32];
    for (const FlashRow& r : rows) {
        std::snprintf(seconds, sizeof seconds, "%.3f", r.dSeconds);
        const std::string fields[] = {r.strId, r.strState, r.strStarted, r.strEnded,
                                      r.strStation, r.strPort, r.strAdapter, r.strImageFile,
                                      r.strImageKind, std::to_string(r.nDataSize), r.strSha256,
                                      r.strOutcome, std::to_string(r.nExitCode), r.strMessage,
                                      std::to_string(r.nPackets), std::to_string(r.nAcknowledged),
                                      std::to_string(r.nRefused), std::to_string(r.nUnrecognised),
                                      std::to_string(r.nSilentWaits), seconds};
        bool first = true;
        for (const std::string& f : fields) {
            out += (first ? "" : ",") + CsvField(f);
            first = false;
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

// Returns 1 with rows filled, or 0 with strError set. rows is emptied first, so nothing from an
// earlier call survives.
int ReadFlashHistory(const std::string& strTarget, const HistoryQuery& query,
                     std::vector<FlashRow>& rows, std::string& strError) {
    rows.clear();
    // A copy, since the date is rewritten in normal form for the store while the error message
    // quotes what the caller gave.
    HistoryQuery q = query;
    if (!q.strSince.empty() && !NormaliseRecordSince(query.strSince, q.strSince)) {
        strError = "Not a date: " + query.strSince + " (YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS] in UTC)";
        return 0;
    }
    if (CFlashRecord::IsServerTarget(strTarget)) {
        CPgStore server;
        // Query runs only after Connect succeeded; either failure ends with LastError as the
        // message.
        if (!server.Connect(strTarget, 5) || !server.Query(q, rows)) {
            strError = server.LastError();
            return 0;
        }
        return 1;
    }
    std::string file = strTarget.empty() ? CFlashRecord::DefaultPath() : strTarget;
    struct stat st {};
    // Checked before Open to tell two cases apart: a missing default file is an empty history and
    // a success, a missing file that the caller named is an error.
    if (stat(file.c_str(), &st) != 0) {
        if (strTarget.empty()) return 1;  // nothing recorded yet
        strError = "No record at " + file;
        return 0;
    }
    CSqliteStore store;
    if (!store.Open(file, true) || !store.Query(q, rows)) {
        strError = store.LastError();
        return 0;
    }
    return 1;
}

std::string FormatFlashHistory(const std::vector<FlashRow>& rows, HistoryFormat format,
                               int nJsonSchema) {
    // Text is also the answer for a value outside the enum; nJsonSchema matters for Json alone.
    switch (format) {
        case HistoryFormat::Json: return Json(rows, nJsonSchema);
        case HistoryFormat::Csv: return Csv(rows);
        case HistoryFormat::Text: break;
    }
    return Text(rows);
}
