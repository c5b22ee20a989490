#pragma once
// The four-field settings text of a line, "115200,N,8,1": baud, parity letter, data bits,
// stop bits.

#include <string>

struct LineSettings {
    int nBaud = 0;
    char cParity = 'N';  // N, E, O (M and S are refused: POSIX lines have no mark or space)
    int nDataBits = 8;   // 5..8
    int nStopBits = 1;   // 1 or 2
};

// 1 and the fields filled when text is a valid settings text, 0 otherwise.
int ParseLineSettings(const std::string& text, LineSettings& settings);
