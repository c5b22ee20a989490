#include "flat_json.h"

#include <cctype>
#include <cstdlib>

namespace {

struct Cursor {
    const std::string& s;
    size_t i = 0;
    void Skip() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool Eat(char c) {
        Skip();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

bool ParseString(Cursor& c, std::string& out) {
    if (!c.Eat('"')) return false;
    while (c.i < c.s.size()) {
        const char ch = c.s[c.i++];
        if (ch == '"') return true;
        if (static_cast<unsigned char>(ch) < 0x20) return false;
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (c.i >= c.s.size()) return false;
        const char e = c.s[c.i++];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (c.i + 4 > c.s.size()) return false;
                const long code = std::strtol(c.s.substr(c.i, 4).c_str(), nullptr, 16);
                c.i += 4;
                out += code < 0x80 ? static_cast<char>(code) : '?';
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

bool ParseValue(Cursor& c, FlatJsonValue& v) {
    c.Skip();
    if (c.i >= c.s.size()) return false;
    if (c.s[c.i] == '"') {
        v.kind = FlatJsonValue::String;
        return ParseString(c, v.text);
    }
    for (const char* word : {"true", "false", "null"}) {
        const std::string w = word;
        if (c.s.compare(c.i, w.size(), w) == 0) {
            c.i += w.size();
            v.kind = w == "null" ? FlatJsonValue::Null : FlatJsonValue::Bool;
            v.flag = w == "true";
            return true;
        }
    }
    const char* start = c.s.c_str() + c.i;
    char* end = nullptr;
    v.number = std::strtod(start, &end);
    if (end == start) return false;
    v.kind = FlatJsonValue::Number;
    v.text.assign(start, static_cast<size_t>(end - start));
    c.i += static_cast<size_t>(end - start);
    return true;
}

}  // namespace

std::optional<FlatJsonObject> ParseFlatJson(const std::string& line) {
    Cursor c{line};
    FlatJsonObject object;
    if (!c.Eat('{')) return std::nullopt;
    if (!c.Eat('}')) {
        do {
            std::string key;
            FlatJsonValue value;
            c.Skip();
            if (!ParseString(c, key) || !c.Eat(':') || !ParseValue(c, value)) return std::nullopt;
            if (!object.emplace(key, value).second) return std::nullopt;
        } while (c.Eat(','));
        if (!c.Eat('}')) return std::nullopt;
    }
    c.Skip();
    if (c.i != line.size()) return std::nullopt;
    return object;
}
