/*
 * Fills JSON records in steps: JsonEventHead makes the record with its common fields, an Add
 * function appends those of one kind of event, and JsonLine turns the result into text. The record
 * type keeps insertion order, so the order of the assignments is the order of the fields in the
 * output. Nothing is written to a stream here.
 */
#include "json_record.h"

#include <cstdio>
#include <ctime>

namespace {

double Seconds(std::int64_t nMicros) {
    // The integer division cuts off the microseconds first: 1234567 gives 1234, then 1.234.
    return static_cast<double>(nMicros / 1000) / 1000.0;  // to the millisecond
}

}  // namespace

std::string IsoTime(std::int64_t nUnixMicros) {
    const std::time_t seconds = static_cast<std::time_t>(nUnixMicros / 1000000);
    const std::tm* tm = std::gmtime(&seconds);
    char text[40] = "";
    if (tm != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", tm);
    char millis[8] = "";
    // Cut, not rounded, so the fraction cannot run over into the next second: a time ending in
    // 047999 microseconds gives ".047Z".
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>((nUnixMicros / 1000) % 1000));
    return std::string(text) + millis;
}

JsonRecord JsonEventHead(std::int64_t nMicros, std::int64_t nUnixMicros) {
    JsonRecord j;
    j["schema"] = JSON_SCHEMA_VERSION;
    j["t_us"] = nMicros;
    j["time"] = IsoTime(nUnixMicros);
    return j;
}

void AddStartFields(JsonRecord& j, const std::string& version, const std::string& file,
                    const std::string& fileSha256) {
    j["program"] = "quorvel-send";
    j["version"] = version;
    j["file"] = file;
    j["file_sha256"] = fileSha256;
}

void AddMessageFields(JsonRecord& j, const TransferEvent& e) {
    j["text"] = e.strText;
    j["detail"] = e.strDetail;
    j["refusal"] = e.bRefusal;
}

void AddOutcomeFields(JsonRecord& j, const CPortView& view, std::int64_t nMicros,
                      std::uint64_t nEventsDropped) {
    j["outcome"] = view.strOutcomeWord;
    j["exit_status"] = view.nExitStatus;
    j["text"] = view.strOutcome;
    j["complete"] = view.bComplete;
    j["packets_acked"] = view.nPacketsAcked;
    j["packets"] = view.nPackets;
    // Elapsed time and throughput are both taken at nMicros, so the two figures agree with each
    // other.
    j["elapsed_s"] = Seconds(view.ElapsedMicros(nMicros));
    j["packets_sent"] = view.nPacketsSent;
    j["packets_written"] = view.nPacketsWritten;
    j["resent"] = view.nNacks;
    j["unrecognised_bytes"] = view.nUnknownBytes;
    j["silent_waits"] = view.SilentWaits();
    j["retries"] = view.nRetryTotal;
    j["connect_requests"] = view.nConnectRequests;
    j["bytes_acked"] = view.nBytesAcked;
    // Adding a half before the truncating cast rounds to the nearest whole: 959.6 becomes 960.
    j["bytes_per_s"] = static_cast<std::uint64_t>(view.Throughput(nMicros) + 0.5);
    j["events_dropped"] = nEventsDropped;
}

std::string JsonLine(const JsonRecord& j) {
    // An indent of -1 keeps the record on one line, with no newline at its end; the default error
    // handler would throw on invalid UTF-8.
    return j.dump(-1, ' ', false, JsonRecord::error_handler_t::replace);
}
