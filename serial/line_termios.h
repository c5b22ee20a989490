#pragma once
// The terminal settings of a POSIX line made from a settings text ("115200,N,8,1").
//
// Thread safety: a pure function of its arguments.

#include <termios.h>

// Raw mode, no flow control of either kind, CLOCAL|CREAD, reads that never wait (VMIN=0,
// VTIME=0); then the text's rate, parity, data bits and stop bits when it parses. A text that
// does not parse, or a rate with no termios constant, leaves those at what tio held.
// 1 when the whole text was applied, 0 when some of it was not.
int ApplyLineSettings(termios& tio, const char* settingsText);
