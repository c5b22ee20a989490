#pragma once
// Parses one flat JSON object (string keys; string, number, true, false or null values), as
// quorvel-send --json writes them a line each. Strict enough that a malformed line fails.

#include <map>
#include <optional>
#include <string>

struct FlatJsonValue {
    enum Kind { String, Number, Bool, Null } kind = Null;
    std::string text;  // String: the unescaped text; Number: as written
    double number = 0;
    bool flag = false;
};

using FlatJsonObject = std::map<std::string, FlatJsonValue>;

// nullopt when line is not exactly one such object.
std::optional<FlatJsonObject> ParseFlatJson(const std::string& line);
