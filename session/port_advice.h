#pragma once
// CPortAdvice: what a user can do about a port that would not open, from the system's reason:
// which programs hold a busy port (from /proc, where the system can tell), where to look for a
// missing one. The link's own message and reason come first; this is said after them.
//
// Thread safety: all members may be called from any thread.

#include <string>
#include <vector>

class CPortAdvice {
public:
    // One line of advice for the open of portName that failed with err, empty when there is
    // nothing to add to the link's reason.
    static std::string Advise(const std::string& portName, int err);
    // "ModemManager (pid 812)" for every other process that holds device open or locked.
    static std::vector<std::string> Holders(const std::string& device);
    // true, with what to tell the user in detail, when the device behind portName has gone
    // (an adapter unplugged takes its device node with it). Opens nothing. Only that: the
    // hang-up itself is the engine's to tell (CDownloader::LinkHungUp).
    static bool Vanished(const std::string& portName, std::string& detail);
    // What the help says the port names are here, and the names its examples use (n = 0, 1).
    static std::string NamesHelp();
    static std::string ExamplePort(int n);
};
