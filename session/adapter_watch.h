#pragma once
// CAdapterWatch: the USB serial adapters present, for a station that takes every one of them
// (--all-adapters), and word that an adapter may have come or gone. On Linux the adapters are
// named by their /dev/serial/by-id links, which stay the same whichever socket they are put
// in, and udev's monitor says when one is plugged in; on Windows the port list is looked at
// once a second. The machine's console is the caller's to leave out.
//
// QUORVEL_ADAPTER_DIR names a directory whose entries stand for the by-id links instead (each
// a link to a device, a pseudo-terminal in the tests), looked at once a second: what the tests
// can plug in and pull out without udev.
//
// Thread safety: one thread calls every member.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serial/port_discovery.h"

class CAdapterWatch {
public:
    CAdapterWatch();
    ~CAdapterWatch();
    CAdapterWatch(const CAdapterWatch&) = delete;
    CAdapterWatch& operator=(const CAdapterWatch&) = delete;

    // Starts watching; 1 done, 0 when the system's watch could not start (the list is then
    // looked at once a second all the same).
    int Open();
    // The adapters now: strById holds the name to open (the by-id link), strDescription what
    // to show for it.
    std::vector<SerialPortInfo> List() const;
    // Whether the list may have changed since the last call. Never blocks.
    bool Changed();

private:
    struct System;  // the system's own watch (udev's monitor), where there is one
    static std::vector<SerialPortInfo> SystemList();
    // Once a second: true when a second has passed since the last true.
    bool PollDue();
    std::string m_strSeamDir;
    std::unique_ptr<System> m_pSystem;
    std::chrono::steady_clock::time_point m_lastPoll{};
};
