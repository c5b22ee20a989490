#pragma once
// The window opens the first serial adapter it finds at start. A test window finds none: only
// the pseudo-terminals a fixture points the COM names at are ever opened, whatever the machine
// running the tests has plugged in.

#include <vector>

#include "ui/port_combo.h"

inline void FindNoAdapters() {
    CPortCombo::SetDefaultDiscovery([] { return std::vector<SerialPortInfo>{}; });
}
