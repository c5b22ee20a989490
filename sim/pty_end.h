#pragma once
// The receiver's end of a pseudo-terminal: the master, with the slave held open for the host
// to find (and, if asked, a symbolic link to it), set raw so nothing is echoed.
//
// Thread safety: open and close on one thread; Read and Write from the simulator's thread.

#include <cstddef>
#include <cstdint>
#include <string>

class CPtyEnd {
public:
    CPtyEnd() = default;
    ~CPtyEnd();  // closes, and removes the link
    CPtyEnd(const CPtyEnd&) = delete;
    CPtyEnd& operator=(const CPtyEnd&) = delete;

    // Opens master and slave and, when linkPath is given, points a symbolic link there at the
    // slave (replacing a link, never another file). 1 done, 0 not done (LastError says why).
    int Open(const std::string& linkPath = "");
    // Closes master and slave: the host sees a hang-up. The link stays until destruction.
    void Close();
    bool IsOpen() const { return m_master >= 0; }
    int Fd() const { return m_master; }
    const std::string& SlavePath() const { return m_strSlavePath; }
    const std::string& LinkPath() const { return m_strLinkPath; }
    const std::string& LastError() const { return m_strError; }

    // Bytes waiting from the host, at most max; 0 when none.
    std::size_t Read(std::uint8_t* buf, std::size_t max);
    // Bytes to the host in one write where the host's side has room, waiting a little for
    // each byte while it is full. Returns how many went: fewer than count when the byte after
    // them could not (LastError says why).
    std::size_t Write(const std::uint8_t* bytes, std::size_t count);

private:
    int m_master = -1;
    int m_slaveHold = -1;
    std::string m_strSlavePath;
    std::string m_strLinkPath;
    std::string m_strError;
};
