#pragma once
// A scratch Wine prefix for one test: a copy of the template prefix (make_prefix.sh) with its
// own Wine server, COM names mapped to devices of the test's choosing, and every Wine process
// run inside the guard that hides the machine's serial ports (COM1..COM4 stay on /dev/null).
//
// Differences of Wine from Windows that the tests meet are handled here and in the tests, not
// in the product: the server's noise on standard error goes to /dev/null, the server is stopped
// only after the program has exited (and before the far end of a line closes).

#include <memory>
#include <string>
#include <vector>

#include "pty_pair.h"

class CWinePrefix {
public:
    CWinePrefix();
    ~CWinePrefix();  // stops the server and removes the copy
    CWinePrefix(const CWinePrefix&) = delete;
    CWinePrefix& operator=(const CWinePrefix&) = delete;

    // Whether Wine tests of exe can run here (exe built, a template prefix, Wine, a private
    // mount namespace); the reason when they cannot.
    static bool Available(const std::string& exe, std::string& reason);

    // Copies the template and points COM1..COM4 at pseudo-terminals of this prefix's own, so
    // that a program opening them (the window's start-up opens COM1) finds a line, never the
    // machine's ports. false when that failed.
    bool Create();
    // Maps a COM name ("COM10") to a device path (a pty slave), both in Wine's registry of
    // ports (so that the name is listed as Windows lists it) and in dosdevices. Before Start.
    bool Map(const std::string& comName, const std::string& device);
    // Starts the prefix's server, quietly. After the maps.
    bool Start();
    // Stops the server (wineserver -k) and waits for it. Idempotent.
    void Stop();

    // The command that runs exe with args in this prefix, guarded: program and arguments for
    // CChildProcess.
    std::string Program() const;
    std::vector<std::string> Args(const std::string& exe, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}) const;
    // A Unix path as the Windows programs see it (Z:\...).
    static std::string WindowsPath(const std::string& unixPath);
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_bStarted = false;
    // The far ends of COM1..COM4; they outlive the server (Stop runs first in the destructor):
    // Wine hangs a program whose pty master goes away.
    std::vector<std::unique_ptr<CPtyPair>> m_comPtys;
};
