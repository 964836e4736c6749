// JSON helpers on nlohmann-json. Value trees keep object members in sorted key order
// (nlohmann's default object); answers whose member order is fixed are written from
// text templates with json_quote.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

using Json = nlohmann::json;

// The JSON string literal of a text, quotes included. Invalid UTF-8 is replaced by
// U+FFFD rather than rejected.
std::string json_quote(std::string_view text);

// Compact text of a value (API answers, events, "packs.json"); invalid UTF-8 replaced.
std::string json_compact(const Json& value);

// Two-space-indented text of a value (the program's JSON files); invalid UTF-8 replaced.
std::string json_pretty(const Json& value);

// A number in the shortest decimal form that reads back to the same double, never with
// an exponent, and without a fraction part when it is whole (1234, 0.0421). "null" for
// an infinity or NaN, which JSON cannot hold.
std::string json_number(double value);

// Parses exactly one JSON document (white space around it allowed). None on any error.
std::optional<Json> parse_json(std::string_view text);

}  // namespace loomwise
