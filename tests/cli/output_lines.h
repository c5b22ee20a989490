/*
 * Splits captured output into lines for tests to compare, either as printed (Lines) or roughly as
 * a terminal would leave them (ScreenLines). The two line checks go through Lines, so they ignore
 * a trailing carriage return.
 */
#pragma once
// Looking at what a program printed, line by line.

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a terminal's line end
        lines.push_back(line);
    }
    return lines;
}

// What a terminal shows of each line: escape sequences dropped, text before a carriage return
// overwritten.
inline std::vector<std::string> ScreenLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The skip stops on the sequence's closing letter and the loop's own step passes it, so
        // "\x1b[2Kok" leaves "ok".
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        } else if (c == '\r') {
            // "10%\r20%\n" leaves "20%", while a return just before a newline keeps the line.
            if (i + 1 < text.size() && text[i + 1] != '\n') line.clear();
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

inline int CountLine(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : Lines(text)) n += l == line;
    return n;
}

inline bool HasLineStarting(const std::string& text, const std::string& start) {
    // Searching backwards from position 0 can match only at the line's start.
    for (const std::string& l : Lines(text))
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
