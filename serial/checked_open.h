#pragma once
// Opens a path only once what it names is known to be of the wanted kind, and opens exactly
// that: the name is looked up once, without acting on what it finds (opening a FIFO lets a
// waiting writer go, opening a device raises a line's modem signals), the kind is read from
// what the lookup found, and the real open goes through that lookup, never by the name again.
// A link flipped between two kinds in the meantime cannot slip the other one in.
//
// Thread safety: none needed; no state.

#include <sys/stat.h>

// The descriptor opened with flags (O_CLOEXEC is added), or -1. On -1, err holds the system's
// reason, or 0 when what the name led to was found but is not of the wanted kind; found then
// describes it.
int OpenIfKind(const char* path, int flags, bool (*wanted)(mode_t mode), struct stat& found,
               int& err);
