#pragma once
// CWidestTexts: the widest text each of the window's figure controls can be given, so that a
// rendering can make sure its font holds it before the first transfer shows it. Toolkit-free.
//
// Thread safety: value functions; any thread.

#include <string>
#include <vector>

class CWidestTexts {
public:
    // The largest figures the engine writes into control nId; empty for a control it does not
    // write figures into.
    static std::vector<std::string> For(int nId);
};
