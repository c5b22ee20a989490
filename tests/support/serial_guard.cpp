#include "serial_guard.h"

#include "serial/port_map.h"

void RestoreComGuard() {
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) CPortMap::Redirect(n, GUARD_DEVICE);
}

namespace {

// Before any test, whichever framework runs them.
struct CSerialGuard {
    CSerialGuard() { RestoreComGuard(); }
} g_serialGuard;

}  // namespace
