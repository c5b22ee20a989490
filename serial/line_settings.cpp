/*
 * Cuts a settings text at its commas, trims each piece, and checks the four fields from left to
 * right. The first field that fails ends the parse with 0.
 */
#include "line_settings.h"

#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A whole field as a decimal number; no sign, no trailing characters.
int ParseNumber(std::string_view field, int& value) {
    if (field.empty() || !std::isdigit(static_cast<unsigned char>(field.front()))) return 0;
    // A number too large for int sets ec, and "8x" stops before the x, so both are refused.
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size() ? 1 : 0;
}

}  // namespace

int ParseLineSettings(const std::string& text, LineSettings& settings) {
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    for (;;) {
        size_t comma = rest.find(',');
        // For the last field comma is npos, and substr then takes all that remains. A trailing
        // comma adds an empty fifth field, which the count below refuses.
        fields.push_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (fields.size() != 4) return 0;

    LineSettings parsed;
    if (!ParseNumber(fields[0], parsed.nBaud) || parsed.nBaud <= 0) return 0;

    if (fields[1].size() != 1) return 0;
    parsed.cParity = static_cast<char>(std::toupper(static_cast<unsigned char>(fields[1][0])));
    if (parsed.cParity != 'N' && parsed.cParity != 'E' && parsed.cParity != 'O') return 0;

    if (!ParseNumber(fields[2], parsed.nDataBits) || parsed.nDataBits < 5 || parsed.nDataBits > 8)
        return 0;
    if (!ParseNumber(fields[3], parsed.nStopBits) ||
        (parsed.nStopBits != 1 && parsed.nStopBits != 2))
        return 0;

    // Copied only after every check, so a refused text leaves the caller's settings untouched.
    settings = parsed;
    return 1;
}
