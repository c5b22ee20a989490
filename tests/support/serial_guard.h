#pragma once
// COM1..COM4 name the machine's own serial ports, and the first is often its console. Every test
// program points them at GUARD_DEVICE before main runs (serial_guard.cpp), which the link refuses
// as no terminal: only a port a fixture redirects on purpose can be opened by a COM name.

constexpr const char* GUARD_DEVICE = "/dev/null";

// Points COM1..COM4 back at the guard device: what a fixture calls when it is done with them.
void RestoreComGuard();
