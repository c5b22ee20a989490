#include "flat_json.h"

#include <nlohmann/json.hpp>

// Parsed by a real JSON parser, strict about UTF-8: a line it refuses is a line no script can
// read either.
std::optional<FlatJsonObject> ParseFlatJson(const std::string& line) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    FlatJsonObject object;
    for (const auto& [key, value] : j.items()) {
        FlatJsonValue v;
        if (value.is_string()) {
            v.kind = FlatJsonValue::String;
            v.text = value.get<std::string>();
        } else if (value.is_number()) {
            v.kind = FlatJsonValue::Number;
            v.number = value.get<double>();
            v.text = value.dump();
        } else if (value.is_boolean()) {
            v.kind = FlatJsonValue::Bool;
            v.flag = value.get<bool>();
        } else if (value.is_null()) {
            v.kind = FlatJsonValue::Null;
        } else {
            return std::nullopt;  // the sender writes flat objects only
        }
        object[key] = v;
    }
    return object;
}
