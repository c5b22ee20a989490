#pragma once
// CSqliteStore: one connection to the embedded record file: its migrations, the writes of the
// writer thread, the queue of rows for a server, and the history query.
//
// Thread safety: none; one thread uses a connection (the writer its own, the sender and the
// history readers theirs). Several connections, in one process or several, share the file:
// WAL lets readers go on while one writes, and a writer waits up to a few seconds for another.

#include <functional>
#include <string>
#include <vector>

#include "flash_history.h"
#include "stored_row.h"

struct sqlite3;

class CSqliteStore {
public:
    CSqliteStore() = default;
    ~CSqliteStore();
    CSqliteStore(const CSqliteStore&) = delete;
    CSqliteStore& operator=(const CSqliteStore&) = delete;

    // Opens (creating it and its folder unless bReadOnly) and brings the schema up to date.
    // 1 done, 0 not (LastError).
    int Open(const std::string& strPath, bool bReadOnly);
    const std::string& LastError() const { return m_strError; }

    // The writer's batch: Begin, any number of writes, Commit (or Rollback on a failure).
    int Begin();
    int Commit();
    void Rollback();
    // Inserts the row as it is (a started row, or one recorded whole); bQueue also queues it
    // for a server.
    int Insert(const StoredRow& row, bool bQueue);
    // Gives the started row row.row.strId its end (state, outcome, figures), revision 2.
    int Complete(const StoredRow& row, bool bQueue);
    // Marks the started rows of strStation whose writer has gone as interrupted; nMarked says
    // how many.
    int MarkInterrupted(const std::string& strStation, const std::string& strEnded, bool bQueue,
                        int& nMarked);
    // The queued rows, up to nLimit, as they are now (a row may have moved on since it was queued).
    int ReadOutbox(int nLimit, std::vector<StoredRow>& rows);
    // The server has the row at this revision: it leaves the queue (unless a newer one came).
    int Unqueue(const std::string& strId, std::int64_t nRevision);
    int OutboxSize(int& nCount);

    int Query(const HistoryQuery& query, std::vector<FlashRow>& rows);

    // The writer's connection leaves checkpoints to another one: onCommit gets the pages in the
    // WAL after each commit (on the committing thread).
    void HandOverCheckpoints(std::function<void(int)> onCommit);
    // Copies what it can of the WAL into the file without waiting for the writer; bRestart:
    // all of it, holding the writer off meanwhile, so that the WAL starts over. 1 done.
    int Checkpoint(bool bRestart);

private:
    int Exec(const char* sql);
    int Fail(const char* what);
    int Migrate();

    sqlite3* m_db = nullptr;
    std::string m_strError;
    std::function<void(int)> m_onCommit;
};
