/*
 * Builds shell command lines and runs them with std::system to make, start, stop and query a
 * private database cluster. Create must come first: it finds the binaries, makes the folder, runs
 * initdb and goes on to Start, and the other commands are put together from the two paths it
 * stores. Commands that touch the cluster's files go through RunAs, which gives up root, while
 * psql is run directly as a client. A failing step returns false and leaves its reason in
 * m_strError.
 */
#include "pg_server.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// The server refuses to run as root; nobody owns nothing else that it could harm.
constexpr uid_t SERVER_UID = 65534;
constexpr gid_t SERVER_GID = 65534;

// Makes s one shell word. Within single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string CPgServer::BinDir() {
    glob_t g{};
    std::vector<std::string> found;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
    }
    // g was zeroed at its declaration, so this is valid after a failed glob too, and found holds
    // copies of the paths.
    globfree(&g);
    // A pg_ctl counts only with initdb and postgres beside it, since Create needs all three.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const std::string& p) {
                                   std::string dir = p.substr(0, p.rfind('/'));
                                   return access((dir + "/initdb").c_str(), X_OK) != 0 ||
                                          access((dir + "/postgres").c_str(), X_OK) != 0;
                               }),
                found.end());
    if (found.empty()) return {};
    // The newest version, by its number rather than its text ("9.6" < "15").
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return std::atof(a.c_str() + 19) < std::atof(b.c_str() + 19);
    });
    return found.back().substr(0, found.back().rfind('/'));
}

// The stop comes before the removal because pg_ctl finds the server through the data folder.
// m_strDir stays empty until mkdtemp has succeeded, so nothing is removed before that.
CPgServer::~CPgServer() {
    if (m_bRunning) Stop();
    if (!m_strDir.empty()) {
        std::string cmd = "rm -rf " + Quoted(m_strDir);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", m_strDir.c_str());
    }
}

// As root, the whole command becomes one quoted argument of an inner sh, so its redirections are
// opened by the server's user as well. A shell that did not exit normally gives 128, which callers
// treat as any other failure.
int CPgServer::RunAs(const std::string& strCommand) {
    std::string cmd = strCommand;
    if (geteuid() == 0) {
        cmd = "setpriv --reuid=" + std::to_string(SERVER_UID) + " --regid=" +
              std::to_string(SERVER_GID) + " --clear-groups -- sh -c " + Quoted(strCommand);
    }
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

bool CPgServer::Create() {
    m_strBin = BinDir();
    if (m_strBin.empty()) {
        m_strError = "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin";
        return false;
    }
    char dir[] = "/tmp/quorvel-pg-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        m_strError = "mkdtemp failed";
        return false;
    }
    m_strDir = dir;
    // mkdtemp makes the folder for its owner alone, so without this initdb, running as SERVER_UID,
    // could not write there.
    if (geteuid() == 0 && chown(dir, SERVER_UID, SERVER_GID) != 0) {
        m_strError = "cannot give " + m_strDir + " to the server's user";
        return false;
    }
    std::string init = Quoted(m_strBin + "/initdb") + " -D " + Quoted(m_strDir + "/data") +
                       " -U quorvel -A trust --no-sync -E UTF8 --locale=C > " +
                       Quoted(m_strDir + "/initdb.log") + " 2>&1";
    if (RunAs(init) != 0) {
        m_strError = "initdb failed, see " + m_strDir + "/initdb.log";
        return false;
    }
    return Start();
}

bool CPgServer::Start() {
    // No TCP at all: the socket in the private folder is the only way in.
    std::string options = "-c listen_addresses='' -k " + m_strDir + " -c fsync=off";
    // options has quotes of its own, which Quoted escapes so that pg_ctl gets a single -o
    // argument. With -w the command returns once the server is ready, or fails after 60 seconds.
    std::string cmd = Quoted(m_strBin + "/pg_ctl") + " -D " + Quoted(m_strDir + "/data") +
                      " -l " + Quoted(m_strDir + "/server.log") + " -w -t 60 -o " +
                      Quoted(options) + " start > /dev/null";
    if (RunAs(cmd) != 0) {
        m_strError = "pg_ctl start failed, see " + m_strDir + "/server.log";
        return false;
    }
    m_bRunning = true;
    return true;
}

bool CPgServer::Stop() {
    std::string cmd = Quoted(m_strBin + "/pg_ctl") + " -D " + Quoted(m_strDir + "/data") +
                      " -m fast -w -t 60 stop > /dev/null";
    if (RunAs(cmd) != 0) {
        // m_bRunning stays true here, so the destructor tries the stop again.
        m_strError = "pg_ctl stop failed";
        return false;
    }
    m_bRunning = false;
    return true;
}

std::string CPgServer::Uri(const std::string& strDb) const {
    // The host part is empty and the host parameter begins with a slash, which libpq takes as the
    // folder of a unix socket.
    return "postgresql:///" + strDb + "?host=" + m_strDir + "&user=quorvel";
}

bool CPgServer::CreateDatabase(const std::string& strDb) {
    // strDb goes in unquoted and the server folds such names to lower case, so it has to be a
    // plain lower-case identifier for Uri to find it. Success shows as the command tag that psql
    // prints.
    std::string out = Psql("postgres", "CREATE DATABASE " + strDb);
    return out.find("CREATE DATABASE") != std::string::npos;
}

std::string CPgServer::Psql(const std::string& strDb, const std::string& strSql) {
    // Each call overwrites the same file, so calls on one server must not overlap. Error text
    // lands in it too and is returned like a result.
    std::string outFile = m_strDir + "/psql.out";
    std::string cmd = Quoted(m_strBin + "/psql") + " -X -A -t -d " + Quoted(Uri(strDb)) +
                      " -c " + Quoted(strSql) + " > " + Quoted(outFile) + " 2>&1";
    // psql runs as the tests' own user: the socket is the server's, the folder readable.
    std::system(cmd.c_str());
    std::ifstream in(outFile);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
