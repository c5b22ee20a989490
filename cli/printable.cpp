/*
 * Copies text piece by piece: ASCII one byte at a time, valid UTF-8 as a whole sequence. A byte
 * that starts no valid sequence is escaped alone, so the scan resumes at the very next byte and
 * loses nothing.
 */
#include "printable.h"

#include <cstdint>
#include <cstdio>

#include "transfer/utf8_text.h"

namespace {

void Escape(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                Escape(out, "\\x%02x", c);
            else
                out += static_cast<char>(c);
            ++at;
            continue;
        }
        std::uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(text, at, cp);
        if (n == 0) {
            Escape(out, "\\x%02x", c);
            ++at;
        } else if (cp <= 0x9F) {
            Escape(out, "\\u%04x", cp);  // C1: as dangerous as ESC on many terminals
            at += n;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}
