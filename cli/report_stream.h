#pragma once
// CReportStream: one of the sender's output streams. A reader that went away (`| head -1`, a
// closed terminal) ends the printing to that stream, never the program: after the first write
// that fails the stream takes no more, and the transfers go on.
//
// Thread safety: none; the reporter's writer thread alone writes.

#include <cstdio>
#include <string>

class CReportStream {
public:
    explicit CReportStream(std::FILE* file) : m_file(file) {}

    // Writes text as it is and flushes; false once the stream is closed.
    bool Write(const std::string& text);
    // Writes text and a line end.
    bool Line(const std::string& text) { return Write(text + "\n"); }
    std::FILE* File() const { return m_file; }
    bool Open() const { return m_file != nullptr && !m_bClosed; }

private:
    std::FILE* m_file;
    bool m_bClosed = false;
};
