#pragma once
// One port's line of the terminal's progress block, fitted to the terminal's width. A line that
// wraps throws the redraw off, so it must fit; what gives way first is what a technician misses
// least: the bar narrows, then the byte counts go to kB or MB, then the bar goes, then a long
// port name loses its middle, then the status text (last on the line) is cut, visibly. Numbers
// are cut only when nothing else is left to shorten.

#include <cstddef>
#include <cstdint>
#include <string>

struct ProgressFigures {
    std::string strPort;  // printable; "" when one port has the block to itself
    int nPercent = 0;
    std::uint64_t nBytesSent = 0;
    std::uint32_t nTotalBytes = 0;
    std::uint32_t nPacketsSent = 0, nPackets = 0;
    std::string strRate, strElapsed, strLeft;
    std::uint32_t nRetry = 0;   // shown when above 0
    int nUnknownByte = -1;      // shown when 0..255
    std::string strStatus;      // printable
};

constexpr int PROGRESS_BAR_WIDTH = 20;
constexpr int PROGRESS_BAR_MIN = 8;  // narrower than this a bar tells nothing
constexpr const char* PROGRESS_CUT_MARK = "...";

// The line, at most nColumns bytes long (0: no limit, the full line). Widths are counted in
// bytes, so a name in UTF-8 makes the line shorter on screen, never longer; a cut never splits
// a character.
std::string FitProgressLine(const ProgressFigures& f, std::size_t nColumns);
