#pragma once
// CPortListing: quorvel-send --list-ports. The four COM names with the devices they stand for,
// then every other serial port the machine has, one a line.
//
// Thread safety: Print may be called from any thread; it opens no device.

#include <cstdio>

class CPortListing {
public:
    // Always 0 (the exit status): a machine without serial ports still has the COM names.
    static int Print(std::FILE* out, bool bJson);
};
