#pragma once
// CPgStore: one connection to a PostgreSQL record: its migrations, the sender's writes (each row
// upserted by id and revision, so that sending a row again changes nothing) and the history
// query.
//
// Thread safety: none; one thread uses a connection.

#include <string>
#include <vector>

#include "flash_history.h"
#include "stored_row.h"

typedef struct pg_conn PGconn;

class CPgStore {
public:
    CPgStore() = default;
    ~CPgStore();
    CPgStore(const CPgStore&) = delete;
    CPgStore& operator=(const CPgStore&) = delete;

    // Connects (waiting at most nConnectSeconds unless the URI says otherwise) and brings the
    // schema up to date. 1 done, 0 not (LastError).
    int Connect(const std::string& strUri, int nConnectSeconds);
    bool Connected() const;
    void Disconnect();
    const std::string& LastError() const { return m_strError; }

    // All of rows in one transaction; 1 when the server has committed them.
    int Upsert(const std::vector<StoredRow>& rows);
    int Query(const HistoryQuery& query, std::vector<FlashRow>& rows);

private:
    int Exec(const char* sql);
    int Migrate();

    PGconn* m_conn = nullptr;
    std::string m_strError;
};
