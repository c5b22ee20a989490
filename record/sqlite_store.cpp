/*
 * Keeps transfer rows in an SQLite file, along with an outbox of the rows a server has yet to get.
 * Opening for writing switches on WAL and runs the outstanding migrations in one transaction.
 * Insert adds a row at the revision it carries, Complete or MarkInterrupted later raises it, and
 * each of them can queue the id; ReadOutbox then joins the queue to the rows, and Unqueue clears
 * what was delivered. A row and its queue entry are separate statements, so they land together
 * only between the caller's Begin and Commit. The int methods return 1 or 0, with the reason in
 * m_strError.
 */
#include "sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "flash_record.h"
#include "record_host.h"
#include "record_schema.h"

namespace {

// A prepared statement that finalises itself.
class Statement {
public:
    // A failed prepare leaves m_st null, so callers test the object before they bind or step;
    // finalising null does nothing.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr); }
    ~Statement() { sqlite3_finalize(m_st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_st; }
    explicit operator bool() const { return m_st != nullptr; }
    void Text(int n, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound and be
        // gone before the step.
        sqlite3_bind_text(m_st, n, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void Int(int n, std::int64_t v) { sqlite3_bind_int64(m_st, n, v); }
    void Real(int n, double v) { sqlite3_bind_double(m_st, n, v); }
    std::string ColText(int n) const {
        const unsigned char* t = sqlite3_column_text(m_st, n);
        // A NULL column reads as an empty string, since a std::string cannot be built from a null
        // pointer.
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    std::int64_t ColInt(int n) const { return sqlite3_column_int64(m_st, n); }

private:
    sqlite3_stmt* m_st = nullptr;
};

// Makes the folders above a file, as mkdir -p; 1 done.
int MakeParents(const std::string& strPath) {
    // The search starts at 1 so that the leading slash of an absolute path gives no empty name:
    // "/a/b/c.db" makes "/a", then "/a/b". The last part is the file itself and is left alone.
    for (size_t at = strPath.find('/', 1); at != std::string::npos;
         at = strPath.find('/', at + 1)) {
        std::string dir = strPath.substr(0, at);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 0;
    }
    return 1;
}

// Binds 22 values in the order of RecordColumns(), with parameters counted from 1. A new column
// must go into the same place here, in ReadRow and in the list, and Insert needs one more
// placeholder.
void BindRow(Statement& st, const StoredRow& s) {
    const FlashRow& r = s.row;
    int n = 1;
    st.Text(n++, r.strId);
    st.Int(n++, s.nRevision);
    st.Text(n++, r.strState);
    st.Text(n++, r.strStarted);
    st.Text(n++, r.strEnded);
    st.Text(n++, r.strStation);
    st.Text(n++, r.strPort);
    st.Text(n++, r.strAdapter);
    st.Text(n++, r.strImageFile);
    st.Text(n++, r.strImageKind);
    st.Int(n++, r.nDataSize);
    st.Text(n++, r.strSha256);
    st.Text(n++, r.strOutcome);
    st.Int(n++, r.nExitCode);
    st.Text(n++, r.strMessage);
    st.Int(n++, r.nPackets);
    st.Int(n++, r.nAcknowledged);
    st.Int(n++, r.nRefused);
    st.Int(n++, r.nUnrecognised);
    st.Int(n++, r.nSilentWaits);
    st.Real(n++, r.dSeconds);
    st.Text(n++, s.strWriter);
}

// Mirror of BindRow, but result columns count from 0. The SELECT must list the RecordColumns()
// order, because values are taken by position and not by name.
void ReadRow(const Statement& st, StoredRow& s) {
    FlashRow& r = s.row;
    int n = 0;
    r.strId = st.ColText(n++);
    s.nRevision = st.ColInt(n++);
    r.strState = st.ColText(n++);
    r.strStarted = st.ColText(n++);
    r.strEnded = st.ColText(n++);
    r.strStation = st.ColText(n++);
    r.strPort = st.ColText(n++);
    r.strAdapter = st.ColText(n++);
    r.strImageFile = st.ColText(n++);
    r.strImageKind = st.ColText(n++);
    r.nDataSize = static_cast<std::uint32_t>(st.ColInt(n++));
    r.strSha256 = st.ColText(n++);
    r.strOutcome = st.ColText(n++);
    r.nExitCode = static_cast<int>(st.ColInt(n++));
    r.strMessage = st.ColText(n++);
    r.nPackets = static_cast<std::uint32_t>(st.ColInt(n++));
    r.nAcknowledged = static_cast<std::uint32_t>(st.ColInt(n++));
    r.nRefused = static_cast<std::uint32_t>(st.ColInt(n++));
    r.nUnrecognised = static_cast<std::uint32_t>(st.ColInt(n++));
    r.nSilentWaits = static_cast<std::uint32_t>(st.ColInt(n++));
    r.dSeconds = sqlite3_column_double(st.get(), n++);
    s.strWriter = st.ColText(n++);
}

}  // namespace

CSqliteStore::~CSqliteStore() { sqlite3_close_v2(m_db); }

// sqlite3_errmsg tells of the connection's latest call, so call this before a Rollback or any
// other statement replaces the message. It returns 0 so that a caller can fail in one line.
int CSqliteStore::Fail(const char* what) {
    m_strError = std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return 0;
}

int CSqliteStore::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) == SQLITE_OK) return 1;
    m_strError = error ? error : sqlite3_errmsg(m_db);
    sqlite3_free(error);
    return 0;
}

int CSqliteStore::Open(const std::string& strPath, bool bReadOnly) {
    if (!bReadOnly && !MakeParents(strPath)) {
        m_strError = "Cannot make the folder of " + strPath + ": " + std::strerror(errno);
        return 0;
    }
    int flags = bReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Even a failed open usually leaves a handle in m_db: Fail reads its message and the
    // destructor closes it. NOMUTEX drops SQLite's own lock on the connection, so two threads must
    // not use it at once.
    if (sqlite3_open_v2(strPath.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        return Fail(("Cannot open " + strPath).c_str());
    }
    // Another station's writer holds the file for a few milliseconds a row.
    sqlite3_busy_timeout(m_db, 5000);
    // A read-only connection stops here, since the journal mode and the migrations both write to
    // the file; it takes the schema as it finds it.
    if (bReadOnly) return 1;
    // WAL: readers never wait for the writer, and a commit is one append. NORMAL: a commit is
    // in the file once the write returns, so a killed process loses none; only a power cut
    // may lose the last rows before a checkpoint. FULL would sync every commit, 4x the time.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) {
        m_strError = "Cannot use " + strPath + " as a record: " + m_strError;
        return 0;
    }
    return Migrate();
}

int CSqliteStore::Migrate() {
    // IMMEDIATE: two stations starting together must not both run a migration.
    if (!Exec("BEGIN IMMEDIATE")) return 0;
    if (!Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)")) {
        Rollback();
        return 0;
    }
    int nAt = 0;
    {
        // MAX over an empty table is NULL, which COALESCE turns into 0, so a new file counts as
        // version 0. The inner block finalises this read before the migrations change the schema.
        Statement st(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        if (!st || sqlite3_step(st.get()) != SQLITE_ROW) {
            Fail("Cannot read the record's version");
            Rollback();
            return 0;
        }
        nAt = static_cast<int>(st.ColInt(0));
    }
    if (nAt > LatestRecordVersion()) {
        m_strError = "The record was made by a newer version (schema " + std::to_string(nAt) +
                     ", this program knows up to " + std::to_string(LatestRecordVersion()) + ")";
        Rollback();
        return 0;
    }
    int nCount = 0;
    const RecordMigration* m = RecordMigrations(nCount);
    for (int i = 0; i < nCount; ++i) {
        // With the file at 2 and migrations 1 to 3, only 3 runs. Its version row is part of the
        // same transaction, so a failure rolls back the schema and the number together.
        if (m[i].nVersion <= nAt) continue;
        std::string set = "INSERT INTO schema_version (version) VALUES (" +
                          std::to_string(m[i].nVersion) + ")";
        if (!Exec(m[i].shared) || !Exec(m[i].embedded) || !Exec(set.c_str())) {
            m_strError = "Cannot bring the record to version " + std::to_string(m[i].nVersion) +
                         ": " + m_strError;
            Rollback();
            return 0;
        }
    }
    return Exec("COMMIT");
}

// IMMEDIATE takes the write lock now, so waiting for another writer happens here and not halfway
// through a batch.
int CSqliteStore::Begin() { return Exec("BEGIN IMMEDIATE") ? 1 : 0; }
int CSqliteStore::Commit() { return Exec("COMMIT") ? 1 : 0; }
void CSqliteStore::Rollback() {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and ROLLBACK
    // would then fail. Going round Exec keeps the first error in m_strError.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Holds one entry per id: a row queued at revision 1 and then at 2 leaves a single entry at 2, so
// the server is sent the latest state once.
static int Queue(sqlite3* db, const std::string& strId, std::int64_t nRevision) {
    Statement st(db, "INSERT INTO outbox (id, revision) VALUES (?1, ?2)"
                     " ON CONFLICT (id) DO UPDATE SET revision = excluded.revision");
    if (!st) return 0;
    st.Text(1, strId);
    st.Int(2, nRevision);
    return sqlite3_step(st.get()) == SQLITE_DONE ? 1 : 0;
}

int CSqliteStore::Insert(const StoredRow& row, bool bQueue) {
    std::string sql = std::string("INSERT INTO transfers (") + RecordColumns() +
                      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
                      "?19,?20,?21,?22)";
    Statement st(m_db, sql.c_str());
    if (!st) return Fail("Cannot record the transfer");
    BindRow(st, row);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail("Cannot record the transfer");
    if (bQueue && !Queue(m_db, row.row.strId, row.nRevision)) return Fail("Cannot queue the row");
    return 1;
}

// Only the end of the row is written; its start, port and image stay as inserted. The revision
// test lets 2 replace 1 but not another 2, so a second end changes nothing and is reported as a
// failure below.
int CSqliteStore::Complete(const StoredRow& s, bool bQueue) {
    Statement st(m_db,
                 "UPDATE transfers SET revision = ?2, state = ?3, ended_utc = ?4, outcome = ?5,"
                 " exit_code = ?6, message = ?7, packets = ?8, acknowledged = ?9, refused = ?10,"
                 " unrecognised_bytes = ?11, silent_waits = ?12, seconds = ?13"
                 " WHERE id = ?1 AND revision < ?2");
    if (!st) return Fail("Cannot record the end of the transfer");
    const FlashRow& r = s.row;
    st.Text(1, r.strId);
    st.Int(2, s.nRevision);
    st.Text(3, r.strState);
    st.Text(4, r.strEnded);
    st.Text(5, r.strOutcome);
    st.Int(6, r.nExitCode);
    st.Text(7, r.strMessage);
    st.Int(8, r.nPackets);
    st.Int(9, r.nAcknowledged);
    st.Int(10, r.nRefused);
    st.Int(11, r.nUnrecognised);
    st.Int(12, r.nSilentWaits);
    st.Real(13, r.dSeconds);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail("Cannot record the end of the transfer");
    if (sqlite3_changes(m_db) != 1) {
        m_strError = "No started transfer " + r.strId + " to end";
        return 0;
    }
    if (bQueue && !Queue(m_db, r.strId, s.nRevision)) return Fail("Cannot queue the row");
    return 1;
}

int CSqliteStore::MarkInterrupted(const std::string& strStation, const std::string& strEnded,
                                  bool bQueue, int& nMarked) {
    nMarked = 0;
    // The ids are gathered first, so that the SELECT is finalised before the same table is
    // updated.
    std::vector<std::pair<std::string, std::string>> open;  // id, writer
    {
        Statement st(m_db, "SELECT id, writer FROM transfers WHERE state = ?1 AND station = ?2");
        if (!st) return Fail("Cannot read the started transfers");
        st.Text(1, FLASH_STATE_STARTED);
        st.Text(2, strStation);
        while (sqlite3_step(st.get()) == SQLITE_ROW) open.emplace_back(st.ColText(0), st.ColText(1));
    }
    for (const auto& [id, writer] : open) {
        if (RecordProcessAlive(writer)) continue;  // another sender on this station runs it
        // The state is tested again because another process may have ended the row since the
        // SELECT; such a row is skipped and not counted. ?2 serves as both state and outcome.
        Statement st(m_db, "UPDATE transfers SET revision = 2, state = ?2, ended_utc = ?3,"
                           " outcome = ?2, message = ?4 WHERE id = ?1 AND state = ?5");
        if (!st) return Fail("Cannot mark an interrupted transfer");
        st.Text(1, id);
        st.Text(2, FLASH_STATE_INTERRUPTED);
        st.Text(3, strEnded);
        st.Text(4, "The sender stopped during the transfer; it was not seen to end.");
        st.Text(5, FLASH_STATE_STARTED);
        if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail("Cannot mark an interrupted transfer");
        if (sqlite3_changes(m_db) != 1) continue;
        if (bQueue && !Queue(m_db, id, 2)) return Fail("Cannot queue the row");
        ++nMarked;
    }
    return 1;
}

int CSqliteStore::ReadOutbox(int nLimit, std::vector<StoredRow>& rows) {
    rows.clear();
    std::string sql = "SELECT ";
    // The transfers columns, qualified, and the revision the row was queued at.
    std::string cols = RecordColumns();
    // Both tables have id and revision, so each name needs its prefix: "id, revision" becomes
    // "t.id, t.revision". Splitting at commas works only while the list holds plain column names.
    for (size_t at = 0; at < cols.size();) {
        size_t comma = cols.find(',', at);
        std::string name = cols.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        sql += (at ? ", t." : "t.") + name;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    sql += " FROM outbox o JOIN transfers t ON t.id = o.id ORDER BY t.started_utc LIMIT ?1";
    Statement st(m_db, sql.c_str());
    if (!st) return Fail("Cannot read the queue");
    st.Int(1, nLimit);
    int rc = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredRow s;
        ReadRow(st, s);
        rows.push_back(std::move(s));
    }
    // The loop also ends on an error, so only SQLITE_DONE means that the queue was read to its end
    // or limit.
    if (rc != SQLITE_DONE) return Fail("Cannot read the queue");
    return 1;
}

int CSqliteStore::Unqueue(const std::string& strId, std::int64_t nRevision) {
    // If revision 1 was sent while the row was queued again at 2, the entry stays, as 2 is not <=
    // 1. Deleting nothing still counts as done.
    Statement st(m_db, "DELETE FROM outbox WHERE id = ?1 AND revision <= ?2");
    if (!st) return Fail("Cannot update the queue");
    st.Text(1, strId);
    st.Int(2, nRevision);
    return sqlite3_step(st.get()) == SQLITE_DONE ? 1 : Fail("Cannot update the queue");
}

int CSqliteStore::OutboxSize(int& nCount) {
    Statement st(m_db, "SELECT COUNT(*) FROM outbox");
    if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return Fail("Cannot read the queue");
    nCount = static_cast<int>(st.ColInt(0));
    return 1;
}

int CSqliteStore::Query(const HistoryQuery& query, std::vector<FlashRow>& rows) {
    // An empty filter matches every row, and id settles the order of equal start times. Rows are
    // appended; the vector is not cleared first.
    std::string sql = std::string("SELECT ") + RecordColumns() +
                      " FROM transfers WHERE (?1 = '' OR started_utc >= ?1)"
                      " AND (?2 = '' OR port = ?2) ORDER BY started_utc, id";
    Statement st(m_db, sql.c_str());
    if (!st) return Fail("Cannot read the record");
    st.Text(1, query.strSince);
    st.Text(2, query.strPort);
    int rc = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredRow s;
        ReadRow(st, s);
        rows.push_back(std::move(s.row));
    }
    return rc == SQLITE_DONE ? 1 : Fail("Cannot read the record");
}

void CSqliteStore::HandOverCheckpoints(std::function<void(int)> onCommit) {
    m_onCommit = std::move(onCommit);
    // Must come before the hook is set: SQLite runs its automatic checkpoints through the same
    // hook, so this call would remove ours.
    sqlite3_wal_autocheckpoint(m_db, 0);
    sqlite3_wal_hook(
        m_db,
        [](void* self, sqlite3*, const char*, int nPages) {
            // Runs inside the commit, so whatever the callback takes is added to the commit's
            // time. Another return value than SQLITE_OK would surface as an error of the
            // committing statement.
            static_cast<CSqliteStore*>(self)->m_onCommit(nPages);
            return SQLITE_OK;
        },
        this);
}

int CSqliteStore::Checkpoint(bool bRestart) {
    int rc = sqlite3_wal_checkpoint_v2(
        m_db, nullptr, bRestart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, nullptr,
        nullptr);
    // BUSY means that a reader or writer was in the way; the pages left over stay in the WAL for a
    // later call, so it is no failure.
    return rc == SQLITE_OK || rc == SQLITE_BUSY ? 1 : Fail("Cannot checkpoint the record");
}
