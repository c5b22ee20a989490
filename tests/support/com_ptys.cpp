/*
 * Makes one pseudo-terminal per COM name from m_nFirst up, redirects the name to its slave path,
 * and puts the names back on the guard device at destruction.
 */
#include "com_ptys.h"

#include "serial_guard.h"

CComPtys::CComPtys(int nFirst) : m_nFirst(nFirst) {
    for (int n = m_nFirst; n <= CPortMap::COM_PORT_COUNT; ++n) {
        // Slots below m_nFirst stay null, so Port must not be asked for them: with m_nFirst 2,
        // m_ports[0] is empty.
        m_ports[static_cast<size_t>(n - 1)] = std::make_unique<CPtyPair>();
        Redirect(n);
    }
}

CComPtys::~CComPtys() {
    RestoreComGuard();
}

bool CComPtys::Ok() const {
    for (int n = m_nFirst; n <= CPortMap::COM_PORT_COUNT; ++n) {
        if (!Port(n).Ok()) return false;
    }
    return true;
}

CPtyPair& CComPtys::Port(int n) const {
    return *m_ports[static_cast<size_t>(n - 1)];
}

void CComPtys::Redirect(int n) const {
    CPortMap::Redirect(n, Port(n).SlavePath());
}
