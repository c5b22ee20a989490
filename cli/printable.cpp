#include "printable.h"

#include <cstdint>
#include <cstdio>

namespace {

void Escape(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// The length of the valid UTF-8 sequence at text[at] (its code point in cp), or 0 when none
// starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8Length(std::string_view text, size_t at, std::uint32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t n = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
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
        const size_t n = Utf8Length(text, at, cp);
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
