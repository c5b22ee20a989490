#pragma once
// A throwaway PostgreSQL server for the tests: a cluster made with initdb in a temporary folder,
// run by pg_ctl as an unprivileged user (nobody, when the tests run as root), listening on a
// unix socket in that folder only. Stop and Start again keep its data, for outage tests.

#include <string>

class CPgServer {
public:
    CPgServer() = default;
    ~CPgServer();  // stops the server and removes its folder
    CPgServer(const CPgServer&) = delete;
    CPgServer& operator=(const CPgServer&) = delete;

    // Where initdb and pg_ctl are, "" when this machine has no server binaries.
    static std::string BinDir();

    // Makes the cluster and starts it. false with the reason in Error().
    bool Create();
    bool Start();
    // Fast shutdown: connected clients are cut off at once, as when a server goes away.
    bool Stop();
    const std::string& Error() const { return m_strError; }

    // postgresql:// URI of database strDb (created on first use by CreateDatabase).
    std::string Uri(const std::string& strDb = "postgres") const;
    bool CreateDatabase(const std::string& strDb);
    // Runs one SQL statement through psql on strDb; its output, rows unaligned, no headers.
    std::string Psql(const std::string& strDb, const std::string& strSql);

private:
    // Runs a command as the server's user; its exit status.
    int RunAs(const std::string& strCommand);

    std::string m_strBin;
    std::string m_strDir;
    std::string m_strError;
    bool m_bRunning = false;
};
