// JSON for replies, events and stored records. Key order is part of the
// format, so objects keep insertion order (ordered_json).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm {

using Json = nlohmann::ordered_json;

// Compact text of `value`. Never throws: invalid UTF-8 inside strings is
// replaced by U+FFFD (names are bytes; only their display form is JSON).
std::string dump_json(const Json& value);

// A real number as JSON text: the shortest digits that read back to the
// same double, always with a fraction part ("4.0", "0.25", "1.0e+20"), so a
// reader sees a real where an integer would be written without one. A
// non-finite value has no JSON form and is written as null.
std::string json_real(double x);

// Parses `text`; fails with the parser's message instead of throwing.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// `key` as one reference token of a JSON Pointer (RFC 6901): "~" becomes
// "~0" and "/" becomes "~1".
std::string json_pointer_token(std::string_view key);

// The JSON Pointers of the keys that `text` gives again within one object,
// once for each repeat, in text order. A parsed Json keeps only the last
// value of such a key, so a reader that must refuse repeats asks here. Only
// pointers below `under` (a pointer; "" for the whole text) are kept, made
// relative to it. Malformed text gives what was found before the fault.
std::vector<std::string> repeated_json_keys(std::string_view text, std::string_view under = "");

// Whether arrays and objects outside strings nest at most `limit` deep. The
// parser accepts any depth; checking hostile input first keeps it cheap.
bool json_nesting_within(std::string_view text, int limit);

}  // namespace pm
