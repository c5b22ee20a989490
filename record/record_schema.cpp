#include "record_schema.h"

namespace {

// revision orders the writes of one row (1 started, 2 ended or interrupted): a server takes a
// row only when it is newer than its copy, so sending one twice changes nothing. writer names
// the process that started the row, so that a later start can tell whether it still runs.
const RecordMigration kMigrations[] = {
    {1,
     "CREATE TABLE transfers ("
     " id TEXT PRIMARY KEY,"
     " revision BIGINT NOT NULL,"
     " state TEXT NOT NULL,"
     " started_utc TEXT NOT NULL,"
     " ended_utc TEXT NOT NULL DEFAULT '',"
     " station TEXT NOT NULL,"
     " port TEXT NOT NULL,"
     " adapter TEXT NOT NULL DEFAULT '',"
     " image_file TEXT NOT NULL,"
     " image_kind TEXT NOT NULL,"
     " data_size BIGINT NOT NULL,"
     " image_sha256 TEXT NOT NULL,"
     " outcome TEXT NOT NULL DEFAULT '',"
     " exit_code BIGINT NOT NULL DEFAULT -1,"
     " message TEXT NOT NULL DEFAULT '',"
     " packets BIGINT NOT NULL DEFAULT 0,"
     " acknowledged BIGINT NOT NULL DEFAULT 0,"
     " refused BIGINT NOT NULL DEFAULT 0,"
     " unrecognised_bytes BIGINT NOT NULL DEFAULT 0,"
     " silent_waits BIGINT NOT NULL DEFAULT 0,"
     " seconds DOUBLE PRECISION NOT NULL DEFAULT 0,"
     " writer TEXT NOT NULL DEFAULT '');"
     "CREATE INDEX transfers_started ON transfers (started_utc);"
     "CREATE INDEX transfers_open ON transfers (state, station);",
     "CREATE TABLE outbox (id TEXT PRIMARY KEY, revision BIGINT NOT NULL);"},
};

}  // namespace

const RecordMigration* RecordMigrations(int& nCount) {
    nCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
    return kMigrations;
}

int LatestRecordVersion() {
    int n = 0;
    const RecordMigration* m = RecordMigrations(n);
    return m[n - 1].nVersion;
}

const char* RecordColumns() {
    return "id, revision, state, started_utc, ended_utc, station, port, adapter, image_file,"
           " image_kind, data_size, image_sha256, outcome, exit_code, message, packets,"
           " acknowledged, refused, unrecognised_bytes, silent_waits, seconds, writer";
}
