#include "progress_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

enum class BytesForm { Whole, Short };

std::string Bytes(std::uint64_t n, BytesForm form) {
    char text[32];
    if (form == BytesForm::Whole || n < 10000) {
        std::snprintf(text, sizeof text, "%" PRIu64, n);
    } else if (n < 1000000) {
        std::snprintf(text, sizeof text, "%.0fk", static_cast<double>(n) / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(n) / 1e6);
    }
    return text;
}

// The figures after the port's name: bar (nBar 0: none), percent, counts, rate, clocks and the
// counters a technician watches for trouble.
std::string Figures(const ProgressFigures& f, int nBar, BytesForm form) {
    std::string line;
    if (nBar > 0) {
        const int nFilled = std::clamp(f.nPercent, 0, 100) * nBar / 100;
        line += '[';
        line.append(static_cast<size_t>(nFilled), '#');
        line.append(static_cast<size_t>(nBar - nFilled), '-');
        line += "] ";
    }
    char text[160];
    std::snprintf(text, sizeof text, "%3d%% %s/%s B %u/%u pk %s %s left %s", f.nPercent,
                  Bytes(f.nBytesSent, form).c_str(), Bytes(f.nTotalBytes, form).c_str(),
                  f.nPacketsSent, f.nPackets, f.strRate.c_str(), f.strElapsed.c_str(),
                  f.strLeft.c_str());
    line += text;
    if (f.nRetry > 0) {
        std::snprintf(text, sizeof text, "  retry %u", f.nRetry);
        line += text;
    }
    if (f.nUnknownByte >= 0 && f.nUnknownByte <= 255) {
        std::snprintf(text, sizeof text, "  got 0x%02x", static_cast<unsigned>(f.nUnknownByte));
        line += text;
    }
    return line;
}

// The longest start of text within nBytes that ends on a character's boundary.
size_t CharsWithin(const std::string& text, size_t nBytes) {
    if (nBytes >= text.size()) return text.size();
    size_t n = nBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// text in at most nBytes, its middle given up for the mark (a port's name keeps its start and
// its end, where the adapter's number is).
std::string MiddleOut(const std::string& text, size_t nBytes) {
    const size_t nMark = std::char_traits<char>::length(PROGRESS_CUT_MARK);
    if (text.size() <= nBytes) return text;
    if (nBytes <= nMark) return text.substr(0, CharsWithin(text, nBytes));
    const size_t nKeep = nBytes - nMark;
    const size_t nHead = CharsWithin(text, nKeep / 2);
    size_t nTailFrom = text.size() - (nKeep - nHead);
    while (nTailFrom < text.size() && (static_cast<unsigned char>(text[nTailFrom]) & 0xC0) == 0x80)
        ++nTailFrom;
    return text.substr(0, nHead) + PROGRESS_CUT_MARK + text.substr(nTailFrom);
}

std::string Cut(const std::string& line, size_t nColumns) {
    const size_t nMark = std::char_traits<char>::length(PROGRESS_CUT_MARK);
    if (line.size() <= nColumns) return line;
    if (nColumns <= nMark) return line.substr(0, CharsWithin(line, nColumns));
    return line.substr(0, CharsWithin(line, nColumns - nMark)) + PROGRESS_CUT_MARK;
}

}  // namespace

std::string FitProgressLine(const ProgressFigures& f, std::size_t nColumns) {
    const std::string prefix = f.strPort.empty() ? std::string() : f.strPort + " ";
    const std::string status = f.strStatus.empty() ? std::string() : "  " + f.strStatus;
    auto whole = [&](const std::string& figures) { return prefix + figures + status; };
    if (nColumns == 0) return whole(Figures(f, PROGRESS_BAR_WIDTH, BytesForm::Whole));

    for (BytesForm form : {BytesForm::Whole, BytesForm::Short}) {
        for (int nBar = PROGRESS_BAR_WIDTH; nBar >= PROGRESS_BAR_MIN; --nBar) {
            std::string line = whole(Figures(f, nBar, form));
            if (line.size() <= nColumns) return line;
        }
    }
    const std::string figures = Figures(f, 0, BytesForm::Short);
    if (whole(figures).size() <= nColumns) return whole(figures);
    // The name gives up its middle down to a few characters of each end, then the status is cut.
    constexpr size_t NAME_MIN = 12;
    std::string name = f.strPort;
    if (!name.empty()) {
        const size_t nFixed = figures.size() + 1 + std::min<size_t>(status.size(), 2 + 8);
        const size_t nRoom = nColumns > nFixed ? nColumns - nFixed : 0;
        name = MiddleOut(name, std::max(nRoom, NAME_MIN));
    }
    const std::string line = (name.empty() ? std::string() : name + " ") + figures + status;
    return Cut(line, nColumns);
}
