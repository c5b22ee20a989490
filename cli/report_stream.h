#pragma once
// CReportStream: one of the sender's output streams. A write that fails ends the printing to
// that stream, never the program: after the first write that fails the stream takes no more,
// and the transfers go on. A reader that went away (`| head -1`, a closed terminal) is no fault
// of the output; any other failure (a full disk, a write error) is kept, so that the program
// says at the end that its record is missing (Failure).
//
// Streams that share an order (the reporter's, given one CReportStream* cell) keep what they
// write until Flush, so a batch of lines costs one system call; a write to one of them first
// hands over what another one holds, so a reader of both (2>&1) sees the lines in the order
// they were written. A stream without a shared order writes each text out at once.
//
// Thread safety: none; the reporter's writer thread alone writes.

#include <cstdio>
#include <string>

class CReportStream {
public:
    explicit CReportStream(std::FILE* file, CReportStream** pLastWritten = nullptr)
        : m_file(file), m_pLastWritten(pLastWritten) {}

    // Writes text as it is (out at once, or at the next Flush); false once the stream is closed.
    bool Write(const std::string& text);
    // Writes text and a line end.
    bool Line(const std::string& text) { return Write(text + "\n"); }
    // Hands what the stream holds to the system; false once the stream is closed.
    bool Flush();
    std::FILE* File() const { return m_file; }
    bool Open() const { return m_file != nullptr && !m_bClosed; }
    // The errno of the write that failed, 0 while none did or when the reader went away.
    int Failure() const { return m_nFailure; }

private:
    void Failed(int err);

    std::FILE* m_file;
    CReportStream** m_pLastWritten;
    bool m_bHolding = false;  // written since the last Flush
    bool m_bClosed = false;
    int m_nFailure = 0;
};
