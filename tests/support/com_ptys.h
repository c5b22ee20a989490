#pragma once
// CComPtys: COM<first>..COM4 pointed at pseudo-terminals of the fixture's own for as long as it
// lives, then back at the guard device. The window opens COM1 as it starts and lists every COM
// name, so its tests give each name a line nobody else has; a test that puts the simulated
// receiver on COM1 starts the fixture at COM2.

#include <array>
#include <memory>

#include "pty_pair.h"
#include "serial/port_map.h"

class CComPtys {
public:
    explicit CComPtys(int nFirst = 1);
    ~CComPtys();
    CComPtys(const CComPtys&) = delete;
    CComPtys& operator=(const CComPtys&) = delete;

    // Every pseudo-terminal was made.
    bool Ok() const;
    // The pseudo-terminal behind COMn, n from the first to COM_PORT_COUNT.
    CPtyPair& Port(int n) const;
    // Points COMn at its own pseudo-terminal again, after a test pointed it elsewhere.
    void Redirect(int n) const;

private:
    int m_nFirst;
    std::array<std::unique_ptr<CPtyPair>, CPortMap::COM_PORT_COUNT> m_ports;
};
