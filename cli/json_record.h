#pragma once
// The fields of the JSON records (docs/quorvel-send.schema.json) that the sender's report and the
// station both write: one builder, so that a station's record says what the sender's says.
//
// Thread safety: IsoTime formats with gmtime's shared buffer; each program calls these from one
// thread at a time (the reporter's writer thread, the station under its lock).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "port_view.h"
#include "report_formatter.h"
#include "session/transfer_event.h"

using JsonRecord = nlohmann::ordered_json;

// UTC, ISO 8601 to the millisecond: "2026-12-19T08:52:23.047Z".
std::string IsoTime(std::int64_t nUnixMicros);

// An event's first fields: "schema" (JSON_SCHEMA_VERSION), "t_us" (nMicros, since the program
// started) and "time" (nUnixMicros, the wall clock then).
JsonRecord JsonEventHead(std::int64_t nMicros, std::int64_t nUnixMicros);

// A port's first event: the program, its version, the file and the whole file's SHA-256.
void AddStartFields(JsonRecord& j, const std::string& version, const std::string& file,
                    const std::string& fileSha256);
// A message: its text, the system's reason and whether it refuses the run.
void AddMessageFields(JsonRecord& j, const TransferEvent& e);
// A port's last event: its outcome and figures as view has them at nMicros, and the progress
// events left out so far.
void AddOutcomeFields(JsonRecord& j, const CPortView& view, std::int64_t nMicros,
                      std::uint64_t nEventsDropped);

// One line of output: a name that is not UTF-8 (a file name is only bytes) is written with
// replacement characters, since a line no parser accepts helps nobody.
std::string JsonLine(const JsonRecord& j);
