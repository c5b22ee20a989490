#pragma once
// CPortList: the port field's rule, the same in every rendering of the window. The list holds
// "COM1".."COM4" first, then the serial devices found on the machine that none of those four
// stands for; the port to open is "COMn" for the first four entries, a found device's own name
// for the others, and a name typed into the field that names no entry is used as it stands.
// Toolkit-free.
//
// Thread safety: value functions; any thread.

#include <set>
#include <string>
#include <vector>

#include "serial/port_discovery.h"

class CPortList {
public:
    struct Entry {
        std::string strText;    // what the list shows
        std::string strDevice;  // what opening it opens ("COM1".."COM4" for the first four)
    };

    // The whole list: COM1..COM4, then the discovered devices none of them maps to.
    static std::vector<Entry> Build(const std::vector<SerialPortInfo>& discovered);
    // What the list shows for a discovered device: its name, and its description when known.
    static std::string EntryText(const SerialPortInfo& info);
    // The device the window opens at start: the first adapter in the order of its
    // /dev/serial/by-id name that is no system console (consoles: device paths); empty when
    // there is none, and the window then starts on COM1.
    static std::string DefaultDevice(const std::vector<SerialPortInfo>& discovered,
                                     const std::set<std::string>& consoles);
    // The port to open, given the list, the selected entry (-1: none) and the field's text.
    static std::string PortFor(const std::vector<Entry>& entries, int nSelected,
                               const std::string& fieldText);
};
