#include "wine_prefix.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Hides the machine's serial ports in a private mount namespace, then runs the command.
const char* const GUARD =
    "for d in /dev/ttyS*; do [ -e \"$d\" ] && mount --bind /dev/null \"$d\"; done; exec \"$@\"";

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string Guarded(const std::string& prefix, const std::string& command) {
    return "unshare -m --propagation private bash -c " + Quote(GUARD) +
           " guard env WINEPREFIX=" + Quote(prefix) + " WINEDEBUG=-all " + command;
}

}  // namespace

CWinePrefix::CWinePrefix() = default;

CWinePrefix::~CWinePrefix() {
    Stop();
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

bool CWinePrefix::Available(const std::string& exe, std::string& reason) {
    if (!std::filesystem::exists(exe)) {
        reason = exe + " is not built (./run.sh windows builds it)";
        return false;
    }
    if (access(QUORVEL_WINE64, X_OK) != 0) {
        reason = "no Wine (" QUORVEL_WINE64 ")";
        return false;
    }
    if (!std::filesystem::exists(QUORVEL_WINE_TEMPLATE "/.quorvel-template")) {
        reason =
            "no template prefix at " QUORVEL_WINE_TEMPLATE " (the wine_prefix fixture makes it)";
        return false;
    }
    if (!Shell("unshare -m --propagation private true 2>/dev/null")) {
        reason = "no private mount namespace (root needed): Wine would reach this machine's ports";
        return false;
    }
    return true;
}

bool CWinePrefix::Create() {
    char tmpl[] = "/tmp/quorvel-wine-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    m_dir = tmpl;
    // Hard links: the prefix is 700 MB of DLLs that Wine only reads. The registry files are
    // rewritten in place by the server, so they are real copies.
    const std::string src = Quote(QUORVEL_WINE_TEMPLATE);
    const std::string dst = Quote(m_dir);
    if (!Shell("cp -al " + src + "/. " + dst + " && rm -f " + dst + "/*.reg && cp " + src +
               "/*.reg " + dst + "/"))
        return false;
    for (int n = 1; n <= 4; ++n) {
        auto pty = std::make_unique<CPtyPair>();
        if (!pty->Ok() || !Map("COM" + std::to_string(n), pty->SlavePath())) return false;
        m_comPtys.push_back(std::move(pty));
    }
    return true;
}

bool CWinePrefix::Map(const std::string& comName, const std::string& device) {
    const std::string regPath = m_dir + "/system.reg";
    std::ifstream in(regPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string reg = text.str();
    std::smatch key;
    const std::regex ports(R"(\[Software\\\\Wine\\\\Ports\][^\n]*\n(#time=[^\n]*\n)?)");
    if (!std::regex_search(reg, key, ports)) return false;
    // A name the template maps already (COM1..COM4 on /dev/null) is mapped anew, not twice.
    const std::regex old("\n\"" + comName + "\"=\"[^\"\n]*\"\n", std::regex::icase);
    reg = std::regex_replace(reg, old, "\n");
    if (!std::regex_search(reg, key, ports)) return false;
    const std::string value = "\"" + comName + "\"=\"" + device + "\"\n";
    reg.insert(static_cast<size_t>(key.position(0) + key.length(0)), value);
    std::ofstream(regPath, std::ios::trunc) << reg;

    std::string lower = comName;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::filesystem::path link = m_dir + "/dosdevices/" + lower;
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(device, link, ec);
    return !ec;
}

bool CWinePrefix::Start() {
    // Wine's own services (the device manager that makes the COM names among them) start with
    // the first program and outlive it. Started here, they hold this log, not the pipes of a
    // program under test, whose output then ends with the program; the server's own noise when
    // a pty goes away is not kept. On a loaded machine a Wine client can give up on a server
    // still making its socket: one more try, from a stopped server, and what Wine said is shown.
    const std::string log = m_dir + "/start.log";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        m_bStarted = true;
        const std::string out = " >>" + Quote(log) + " 2>&1";
        if (Shell(Guarded(m_dir, "wineserver -p >/dev/null 2>&1")) &&
            Shell(Guarded(m_dir, std::string(QUORVEL_WINE64) + " cmd.exe /c exit" + out)))
            return true;
        std::ifstream in(log);
        std::stringstream said;
        said << in.rdbuf();
        std::fprintf(stderr, "Wine did not start (try %d of 2); it said:\n%s\n", attempt,
                     said.str().substr(0, 4000).c_str());
        Stop();
    }
    return false;
}

void CWinePrefix::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    const std::string env = "WINEPREFIX=" + Quote(m_dir) + " ";
    Shell(env + "wineserver -k >/dev/null 2>&1; " + env + "wineserver -w >/dev/null 2>&1");
}

std::string CWinePrefix::Program() const {
    return "/usr/bin/unshare";
}

std::vector<std::string> CWinePrefix::Args(const std::string& exe,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) const {
    std::vector<std::string> all = {
        "-m",  "--propagation",       "private",       "bash", "-c", GUARD, "guard",
        "env", "WINEPREFIX=" + m_dir, "WINEDEBUG=-all"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(QUORVEL_WINE64);
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string CWinePrefix::WindowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}
