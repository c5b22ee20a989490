// The Windows installer under Wine, in a scratch prefix: a silent install with the PATH entry,
// the files and registry keys it adds, the window started through the .auc and .buc types as a
// double click starts it (with the file in its file path field), then a silent uninstall through
// the command Apps & features runs and a restart, after which the prefix holds nothing of the
// product: no file, no key, no value, the PATH as it was. COM1, which the window opens as it starts, is a pty that must
// hear nothing; Wine's desktop integration is off, and the Linux side's XDG folders are the
// test's own, so that nothing reaches this machine's desktop either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "pty_pair.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "wine_prefix.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto RUN_TIMEOUT = 120s;
constexpr auto UNINSTALL_TIMEOUT = 60s;
const char* const INSTALL_DIR = "C:\\Program Files\\Quorvel";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A Wine registry file (system.reg: HKLM, user.reg: HKCU) as key -> value name -> value. Key
// names are lower case; string values unescaped, others as written ("dword:00000001").
using Registry = std::map<std::string, std::map<std::string, std::string>>;

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The end of a quoted string that starts at from (the opening quote), or npos.
size_t QuoteEnd(const std::string& line, size_t from) {
    for (size_t i = from + 1; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            return i;
        }
    }
    return std::string::npos;
}

Registry ReadRegistry(const std::string& path) {
    Registry reg;
    std::ifstream in(path);
    std::string line;
    std::string key;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\\') {  // a hex value goes on
            std::string next;
            if (!std::getline(in, next)) break;
            line.pop_back();
            line += next;
        }
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t end = line.rfind(']');
            key = Lower(Unescape(line.substr(1, end - 1)));
            reg[key];
            continue;
        }
        std::string name;
        size_t eq;
        if (line[0] == '@') {
            eq = 1;
        } else if (line[0] == '"') {
            const size_t end = QuoteEnd(line, 0);
            if (end == std::string::npos) continue;
            name = Unescape(line.substr(1, end - 1));
            eq = end + 1;
        } else {
            continue;
        }
        if (eq >= line.size() || line[eq] != '=') continue;
        std::string value = line.substr(eq + 1);
        const size_t open = value.find('"');
        if (open != std::string::npos && (open == 0 || value.compare(0, 4, "str(") == 0))
            value = Unescape(value.substr(open + 1, QuoteEnd(value, open) - open - 1));
        reg[key][Lower(name)] = value;
    }
    return reg;
}

std::string Value(const Registry& reg, const std::string& key, const std::string& name = "") {
    auto k = reg.find(Lower(key));
    if (k == reg.end()) return "(no key)";
    auto v = k->second.find(Lower(name));
    return v == k->second.end() ? "(no value)" : v->second;
}

// Everything under dir, as paths relative to it.
std::set<std::string> Tree(const fs::path& dir) {
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink()) {
            it.disable_recursion_pending();
        }
        paths.insert(fs::relative(it->path(), dir).string());
    }
    return paths;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* const UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel";
const char* const ENV_KEY = "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

class WineInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!CWinePrefix::Available(QUORVEL_INSTALLER, reason)) GTEST_SKIP() << reason;
        if (!CWinePrefix::Available(QUORVEL_WINDOWS_TESTS "/association_probe.exe", reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(com1.Ok());
        ASSERT_TRUE(prefix.Create());
        ASSERT_TRUE(prefix.Map("COM1", com1.SlavePath()));
        xdg = prefix.Dir() + "/linux-desktop";
        fs::create_directories(xdg + "/data");
        fs::create_directories(xdg + "/config");
    }

    // Runs a Windows program in the prefix; its exit status.
    int Run(const std::string& exe, const std::vector<std::string>& args, std::string* out = nullptr) {
        CChildProcess child;
        // Wine's desktop integration would write menu entries and file types into the Linux
        // user's desktop for the installer's shortcut and types.
        const std::vector<std::string> env = {"WINEDLLOVERRIDES=winemenubuilder.exe=d",
                                              "XDG_DATA_HOME=" + xdg + "/data",
                                              "XDG_CONFIG_HOME=" + xdg + "/config"};
        if (!child.Start(prefix.Program(), prefix.Args(exe, args, env))) return -1;
        const int rc = child.Wait(RUN_TIMEOUT);
        if (out != nullptr) {
            // The C runtime's text mode ends each line with CR LF.
            *out = child.Out();
            out->erase(std::remove(out->begin(), out->end(), '\r'), out->end());
        }
        if (rc != 0) std::fprintf(stderr, "%s exited %d:\n%s%s\n", exe.c_str(), rc, child.Out().c_str(), child.Err().c_str());
        return rc;
    }

    fs::path DriveC() const { return fs::path(prefix.Dir()) / "drive_c"; }
    fs::path InstallDir() const { return DriveC() / "Program Files" / "Quorvel"; }

    // Members end in reverse order: the prefix's server before the line's far end.
    CPtyPair com1;
    CWinePrefix prefix;
    CTestImages images;
    std::string xdg;
};

TEST_F(WineInstaller, SilentInstallOpensBothTypesInTheWindowAndUninstallLeavesNothing) {
    const Registry machineBefore = ReadRegistry(prefix.Dir() + "/system.reg");
    const Registry userBefore = ReadRegistry(prefix.Dir() + "/user.reg");
    const std::set<std::string> filesBefore = Tree(DriveC());
    ASSERT_NE(Value(machineBefore, ENV_KEY, "Path"), "(no key)");

    ASSERT_TRUE(prefix.Start());
    ASSERT_EQ(Run(QUORVEL_INSTALLER, {"/S", "/PATH"}), 0);

    // The files.
    for (const char* file :
         {"quorvel.exe", "quorvel-send.exe", "README-Windows.txt", "LICENSES.txt", "uninstall.exe"})
        EXPECT_TRUE(fs::is_regular_file(InstallDir() / file)) << file;
    EXPECT_TRUE(fs::is_regular_file(DriveC() / "ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvel.lnk"));
    // The technician's page as Notepad reads it best (UTF-8 with its mark, CRLF), about Windows
    // only; the licence with the product's terms before the notices.
    const std::string readme = ReadFile(InstallDir() / "README-Windows.txt");
    EXPECT_EQ(readme.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    for (size_t at = readme.find('\n'); at != std::string::npos; at = readme.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && readme[at - 1] == '\r') << "a line ends without CR at byte " << at;
    for (const char* text : {"Device Manager", "quorvel-send.exe --port COM3", "Exit codes", "70"})
        EXPECT_NE(readme.find(text), std::string::npos) << text;
    EXPECT_EQ(readme.find("run.sh"), std::string::npos);
    const std::string licences = ReadFile(InstallDir() / "LICENSES.txt");
    const size_t terms = licences.find("All rights reserved.");
    EXPECT_NE(terms, std::string::npos);
    for (const char* notice : {"CLI11", "nlohmann", "Permission is hereby granted", "Redistribution and use"})
        EXPECT_GT(licences.find(notice), terms) << notice;

    // The window started as a double click on each type starts it, with the file in its field.
    struct TypeCase {
        const char* szName;
        std::uint32_t magic;
    };
    for (const TypeCase& c : {TypeCase{"image.auc", MAGIC_IRD_UPGRADE}, TypeCase{"boot.buc", MAGIC_BOOT_UPGRADE}}) {
        SCOPED_TRACE(c.szName);
        const std::string image = images.WriteImage(c.szName, CTestImages::Pattern(2000), c.magic);
        std::string out;
        EXPECT_EQ(Run(QUORVEL_WINDOWS_TESTS "/association_probe.exe", {CWinePrefix::WindowsPath(image)}, &out), 0);
        EXPECT_NE(Lower(out).find(Lower(std::string("program: ") + INSTALL_DIR + "\\quorvel.exe\n")),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("field: " + CWinePrefix::WindowsPath(image) + "\n"), std::string::npos) << out;
    }
    prefix.Stop();
    EXPECT_TRUE(com1.ReceiveAll().empty()) << "the window wrote to COM1";

    // The keys, as the server saved them.
    const Registry machine = ReadRegistry(prefix.Dir() + "/system.reg");
    const std::string exe = std::string(INSTALL_DIR) + "\\quorvel.exe";
    EXPECT_EQ(Value(machine, "Software\\Classes\\.auc"), "Quorvel.auc");
    EXPECT_EQ(Value(machine, "Software\\Classes\\.buc"), "Quorvel.buc");
    EXPECT_EQ(Value(machine, "Software\\Classes\\Quorvel.auc"), "IRD upgrade code file");
    EXPECT_EQ(Value(machine, "Software\\Classes\\Quorvel.buc"), "Boot upgrade code file");
    for (const char* progId : {"Quorvel.auc", "Quorvel.buc"}) {
        const std::string classKey = std::string("Software\\Classes\\") + progId;
        EXPECT_EQ(Value(machine, classKey + "\\shell\\open\\command"), "\"" + exe + "\" \"%1\"");
        EXPECT_EQ(Value(machine, classKey + "\\DefaultIcon"), exe + ",0");
    }
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "DisplayName"), "Quorvel");
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "DisplayVersion"), QUORVEL_VERSION);
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "Publisher"), "Ostrevan");
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "InstallLocation"), INSTALL_DIR);
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "DisplayIcon"), exe + ",0");
    const std::string uninstaller = std::string(INSTALL_DIR) + "\\uninstall.exe";
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "UninstallString"), "\"" + uninstaller + "\"");
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "QuietUninstallString"), "\"" + uninstaller + "\" /S");
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "NoModify"), "dword:00000001");
    EXPECT_EQ(Value(machine, UNINSTALL_KEY, "NoRepair"), "dword:00000001");
    EXPECT_EQ(Value(machine, ENV_KEY, "Path"),
              Value(machineBefore, ENV_KEY, "Path") + ";" + INSTALL_DIR);

    // The uninstaller as Apps & features runs it, silently. It goes on from a copy of itself in
    // the temporary folder, so the folder going away is the sign that it is done.
    const std::string quiet = Value(machine, UNINSTALL_KEY, "QuietUninstallString");
    ASSERT_EQ(quiet.rfind("\"", 0), 0u) << quiet;
    const size_t programEnd = quiet.find('"', 1);
    ASSERT_NE(programEnd, std::string::npos) << quiet;
    ASSERT_EQ(quiet.substr(programEnd + 1), " /S") << quiet;
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(Run(quiet.substr(1, programEnd - 1), {"/S"}), 0);
    const auto deadline = std::chrono::steady_clock::now() + UNINSTALL_TIMEOUT;
    while (fs::exists(InstallDir()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(InstallDir())) << "the uninstaller left its folder";
    // Its copy in the temporary folder is deleted at the next restart, as NSIS arranges: the
    // restart that Wine's wineboot -r stands for.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Run("wineboot", {"-r"}), 0);
    prefix.Stop();

    // Nothing of the product is left: every key and value as before, no new file of its own.
    const Registry machineAfter = ReadRegistry(prefix.Dir() + "/system.reg");
    const Registry userAfter = ReadRegistry(prefix.Dir() + "/user.reg");
    for (const auto& [reg, before, hive] :
         {std::tuple{&machineAfter, &machineBefore, "HKLM"}, std::tuple{&userAfter, &userBefore, "HKCU"}}) {
        for (const auto& [key, values] : *reg) {
            const auto old = before->find(key);
            if (old == before->end()) {
                ADD_FAILURE() << hive << " key added and left: " << key;
                continue;
            }
            for (const auto& [name, value] : values) {
                if (old->second.count(name) == 0)
                    ADD_FAILURE() << hive << " value left: " << key << " " << name << "=" << value;
            }
        }
    }
    EXPECT_EQ(Value(machineAfter, ENV_KEY, "Path"), Value(machineBefore, ENV_KEY, "Path"));
    for (const std::string& file : Tree(DriveC())) {
        if (filesBefore.count(file) == 0) ADD_FAILURE() << "file left: " << file;
    }
    EXPECT_TRUE(fs::is_empty(xdg + "/data") && fs::is_empty(xdg + "/config"))
        << "Wine wrote into the Linux desktop's folders";
}

}  // namespace
