#pragma once
// Whether two names lead to one file, asked before anything is opened: a side file (a log, a
// trace) that is in truth the image or a port would destroy the one or be written down the
// other. On Linux the device and inode numbers of what each name leads to now (links followed),
// on Windows the volume serial number and file index.
//
// Thread safety: no state; any thread.

#include <string>

// True when both names lead to one existing file. Nothing that does not exist is the same as
// anything.
bool SameFile(const std::string& a, const std::string& b);
// True when path leads to the device of the port name port (as CPortMap maps it). The port is
// never opened for it.
bool IsPortDevice(const std::string& path, const std::string& port);
