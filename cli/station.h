#pragma once
// quorvel-send --station: the production station's front end. Every port (named, or every USB
// adapter present and plugged in later) runs a CStationPort for ever; this shows them (a row a
// port redrawn in place on a terminal, plain lines or JSON lines otherwise), hands each unit to
// the record, and ends on the user's cancel: the first stops calling and lets running
// transfers finish, the second cancels them with the terminate byte.
//
// Thread safety: RunStation on the main thread; it starts and ends every other thread.

#include <functional>
#include <string>
#include <vector>

#include "port_view.h"

class CConsoleWake;
class CImageInfo;

struct StationOptions {
    std::string strFile;
    std::vector<std::string> ports;  // --port; empty with bAllAdapters
    bool bAllAdapters = false;
    double swapGapSeconds = 3;
    bool bConfirm = false;
    bool bJson = false;
    bool bQuiet = false;
    std::string strVersion;
    // The flash record, when one is kept: a unit's row begins when it answers (on its port's
    // thread) and ends, with its figures, before the port calls for the next unit (endUnit may
    // wait for the commit). nSlot: the port's place, from 0.
    std::function<void(int nSlot, const std::string& port, const std::string& file)> beginUnit;
    std::function<void(int nSlot, const CPortView& view, int nExitStatus)> endUnit;
};

// The exit status: 0 when every unit recorded passed, else the highest of their statuses.
// wake: open, catching the cancel with two wakes (CatchCancel(2)) before any thread started.
int RunStation(const StationOptions& options, const CImageInfo& image, CConsoleWake& wake);
