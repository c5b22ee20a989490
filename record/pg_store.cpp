/*
 * Keeps transfer rows in PostgreSQL through one libpq connection. Connect opens it and runs
 * Migrate before reporting success, so Upsert and Query find the transfers table at the version
 * this program knows. Writes and migrations run inside explicit transactions that are rolled back
 * at a failed statement. Failures return 0 and leave their text in m_strError. Values, the
 * generated SQL and the reading loop in Query all depend on the column order of RecordColumns.
 */
#include "pg_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "record_schema.h"

namespace {

// Ties PQclear to scope, so each early return below also frees its result.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// libpq ends its messages with a newline, which would break the one-line errors built from them.
std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The shortest text that reads back as the same double, whatever the locale.
std::string Decimal(double d) {
    // The shortest form of a double takes at most 24 characters, so 32 leaves room; no terminator
    // is written, hence the explicit end.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, d);
    return ec == std::errc() ? std::string(text, end) : "0";
}

// Texts of a row, in the column order of RecordColumns.
std::vector<std::string> Values(const StoredRow& s) {
    const FlashRow& r = s.row;
    return {r.strId,
            std::to_string(s.nRevision),
            r.strState,
            r.strStarted,
            r.strEnded,
            r.strStation,
            r.strPort,
            r.strAdapter,
            r.strImageFile,
            r.strImageKind,
            std::to_string(r.nDataSize),
            r.strSha256,
            r.strOutcome,
            std::to_string(r.nExitCode),
            r.strMessage,
            std::to_string(r.nPackets),
            std::to_string(r.nAcknowledged),
            std::to_string(r.nRefused),
            std::to_string(r.nUnrecognised),
            std::to_string(r.nSilentWaits),
            Decimal(r.dSeconds),
            s.strWriter};
}

}  // namespace

CPgStore::~CPgStore() { Disconnect(); }

// PQstatus tells what libpq last noticed: a server that went away while the connection was idle
// still counts as connected until the next command fails.
bool CPgStore::Connected() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

void CPgStore::Disconnect() {
    if (m_conn) PQfinish(m_conn);
    // Cleared so that a second Disconnect, or the destructor after one, does not finish the same
    // connection twice.
    m_conn = nullptr;
}

// Runs text without parameters, which may hold several statements separated by semicolons, as the
// migrations do; libpq stops at the first that fails and returns its status. On success m_strError
// keeps its older text.
int CPgStore::Exec(const char* sql) {
    Result r(PQexec(m_conn, sql));
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return 1;
    m_strError = Trimmed(PQerrorMessage(m_conn));
    return 0;
}

int CPgStore::Connect(const std::string& strUri, int nConnectSeconds) {
    Disconnect();
    // The timeout first: what the URI itself says comes later and wins.
    std::string timeout = std::to_string(nConnectSeconds);
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), strUri.c_str(), nullptr};
    // The last argument, 1, lets libpq expand the URI given as dbname into its separate settings.
    m_conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(m_conn) != CONNECTION_OK) {
        // A failed connection still has an object that holds the message, so the text is copied
        // before Disconnect frees it.
        m_strError = "Cannot reach the record's server: " + Trimmed(PQerrorMessage(m_conn));
        Disconnect();
        return 0;
    }
    // Notices (a table that exists already) are no business of a console.
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
    if (!Migrate()) {
        Disconnect();
        return 0;
    }
    return 1;
}

int CPgStore::Migrate() {
    if (!Exec("BEGIN")) return 0;
    // Many stations may start at once: the first takes the lock, the others then find the
    // schema at its version.
    if (!Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)") ||
        !Exec("LOCK TABLE schema_version IN EXCLUSIVE MODE")) {
        // Composed before ROLLBACK, because Exec overwrites m_strError if the rollback fails as
        // well.
        m_strError = "Cannot prepare the record's schema: " + m_strError;
        Exec("ROLLBACK");
        return 0;
    }
    // Read only after the lock is held: a station that waited there then sees the version the
    // first one committed. COALESCE turns an empty table into 0, so there is one row to read in
    // any case.
    Result r(PQexec(m_conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        m_strError = "Cannot read the record's version: " + Trimmed(PQerrorMessage(m_conn));
        Exec("ROLLBACK");
        return 0;
    }
    int nAt = std::atoi(PQgetvalue(r.get(), 0, 0));
    // A schema above the known one is refused rather than written to, since its columns may
    // differ.
    if (nAt > LatestRecordVersion()) {
        m_strError = "The record was made by a newer version (schema " + std::to_string(nAt) +
                     ", this program knows up to " + std::to_string(LatestRecordVersion()) + ")";
        Exec("ROLLBACK");
        return 0;
    }
    int nCount = 0;
    const RecordMigration* m = RecordMigrations(nCount);
    for (int i = 0; i < nCount; ++i) {
        // At version 0 migration 1 runs; at version 1 it is skipped, and with no later entry the
        // loop changes nothing.
        if (m[i].nVersion <= nAt) continue;
        std::string set = "INSERT INTO schema_version (version) VALUES (" +
                          std::to_string(m[i].nVersion) + ")";
        // The tables and their version number go into the same transaction, so a failure leaves
        // neither. All pending versions share it, and the COMMIT below also releases the lock.
        if (!Exec(m[i].shared) || !Exec(set.c_str())) {
            m_strError = "Cannot bring the record to version " + std::to_string(m[i].nVersion) +
                         ": " + m_strError;
            Exec("ROLLBACK");
            return 0;
        }
    }
    return Exec("COMMIT");
}

int CPgStore::Upsert(const std::vector<StoredRow>& rows) {
    if (!Connected()) {
        m_strError = "Not connected to the record's server";
        return 0;
    }
    // Built once, at the first call, since the text depends only on the column list; rows differ
    // in their parameters alone.
    static const std::string sql = [] {
        std::string cols = RecordColumns();
        std::string s = "INSERT INTO transfers (" + cols + ") VALUES (";
        for (int n = 1; n <= RECORD_COLUMN_COUNT; ++n) {
            s += (n > 1 ? ",$" : "$") + std::to_string(n);
        }
        s += ") ON CONFLICT (id) DO UPDATE SET ";
        // Every column but id from the newer revision; an older or equal one changes nothing.
        size_t at = cols.find(',') + 1;
        bool first = true;
        // Starts behind the first comma, which leaves out id. For "id, revision, state" the first
        // piece is " revision", which loses its space and becomes "revision = excluded.revision";
        // the last name has no comma after it and ends the loop.
        while (at < cols.size()) {
            size_t comma = cols.find(',', at);
            std::string name = cols.substr(at, comma == std::string::npos ? std::string::npos
                                                                          : comma - at);
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            s += (first ? "" : ", ") + name + " = excluded." + name;
            first = false;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // With revision 1 stored, an incoming 2 replaces it; an incoming 1 against a stored 2
        // updates nothing yet still succeeds, so late or repeated sends are no error.
        s += " WHERE transfers.revision < excluded.revision";
        return s;
    }();
    // One transaction for the batch: the sender unqueues its rows only after a return of 1, so a
    // partly stored batch must not remain. An empty batch commits nothing and returns 1.
    if (!Exec("BEGIN")) return 0;
    for (const StoredRow& row : rows) {
        std::vector<std::string> values = Values(row);
        const char* params[RECORD_COLUMN_COUNT];
        // The pointers lead into values, which must outlive the PQexecParams call. Values has to
        // give exactly RECORD_COLUMN_COUNT texts, or this loop would read past its end.
        for (int n = 0; n < RECORD_COLUMN_COUNT; ++n) params[n] = values[n].c_str();
        Result r(PQexecParams(m_conn, sql.c_str(), RECORD_COLUMN_COUNT, nullptr, params, nullptr,
                              nullptr, 0));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            m_strError = "Cannot send a row to the record's server: " +
                         Trimmed(PQerrorMessage(m_conn));
            Exec("ROLLBACK");
            return 0;
        }
    }
    return Exec("COMMIT");
}

int CPgStore::Query(const HistoryQuery& query, std::vector<FlashRow>& rows) {
    // An empty parameter switches its condition off. A date such as "2026-12-19" is a prefix of
    // that day's row times and sorts before them, so the whole day matches; id settles the order
    // of equal start times.
    std::string sql = std::string("SELECT ") + RecordColumns() +
                      " FROM transfers WHERE ($1 = '' OR started_utc >= $1)"
                      " AND ($2 = '' OR port = $2) ORDER BY started_utc, id";
    const char* params[] = {query.strSince.c_str(), query.strPort.c_str()};
    Result r(PQexecParams(m_conn, sql.c_str(), 2, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        m_strError = "Cannot read the record: " + Trimmed(PQerrorMessage(m_conn));
        return 0;
    }
    auto text = [&](int row, int col) { return std::string(PQgetvalue(r.get(), row, col)); };
    // Read as 64 bits because the columns are BIGINT: a data size of 3000000000 fits std::uint32_t
    // but not a 32-bit int.
    auto num = [&](int row, int col) { return std::strtoll(PQgetvalue(r.get(), row, col), nullptr, 10); };
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        FlashRow f;
        // Columns are taken by position, so each n++ must keep step with RecordColumns, even for a
        // column that is not used. The last one, writer, is not read.
        int n = 0;
        f.strId = text(i, n++);
        n++;  // revision
        f.strState = text(i, n++);
        f.strStarted = text(i, n++);
        f.strEnded = text(i, n++);
        f.strStation = text(i, n++);
        f.strPort = text(i, n++);
        f.strAdapter = text(i, n++);
        f.strImageFile = text(i, n++);
        f.strImageKind = text(i, n++);
        f.nDataSize = static_cast<std::uint32_t>(num(i, n++));
        f.strSha256 = text(i, n++);
        f.strOutcome = text(i, n++);
        f.nExitCode = static_cast<int>(num(i, n++));
        f.strMessage = text(i, n++);
        f.nPackets = static_cast<std::uint32_t>(num(i, n++));
        f.nAcknowledged = static_cast<std::uint32_t>(num(i, n++));
        f.nRefused = static_cast<std::uint32_t>(num(i, n++));
        f.nUnrecognised = static_cast<std::uint32_t>(num(i, n++));
        f.nSilentWaits = static_cast<std::uint32_t>(num(i, n++));
        f.dSeconds = std::strtod(PQgetvalue(r.get(), i, n++), nullptr);
        // Appended: rows already in the caller's vector stay in front.
        rows.push_back(std::move(f));
    }
    return 1;
}
