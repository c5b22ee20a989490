#pragma once
// A pseudo-terminal for tests: the master side stays with the test, the slave path is what the
// code under test opens as its port. The slave is set raw at once (a new slave echoes), and the
// test keeps a slave descriptor of its own so that the master never sees a hang-up between
// opens.

#include <chrono>
#include <string>
#include <vector>

class CPtyPair {
public:
    CPtyPair();
    ~CPtyPair();
    CPtyPair(const CPtyPair&) = delete;
    CPtyPair& operator=(const CPtyPair&) = delete;

    bool Ok() const { return m_master >= 0; }
    const std::string& SlavePath() const { return m_slavePath; }
    int MasterFd() const { return m_master; }
    // The test's own slave descriptor (-1 once released): shares the slave's input queue and
    // settings with the code under test, so a test can look at both without reading its data.
    int SlaveHoldFd() const { return m_slaveHold; }

    // Writes bytes from the far end (the "receiver" side).
    void Send(const std::vector<unsigned char>& bytes);
    // Reads what the code under test wrote, waiting up to timeout for at least count bytes.
    std::vector<unsigned char> Receive(size_t count, std::chrono::milliseconds timeout);
    // Everything waiting now, after a short settle.
    std::vector<unsigned char> ReceiveAll(
        std::chrono::milliseconds settle = std::chrono::milliseconds(20));
    // Drops the test's own slave descriptor, so that closing the code's descriptor hangs up.
    void ReleaseSlaveHold();
    // Closes the master: the far end goes away.
    void CloseMaster();

private:
    int m_master = -1;
    int m_slaveHold = -1;
    std::string m_slavePath;
};
