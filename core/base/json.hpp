// JSON for replies, events and stored records. Key order is part of the
// format, so objects keep insertion order (ordered_json).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Whether arrays and objects outside strings nest at most `limit` deep. The
// parser accepts any depth; checking hostile input first keeps it cheap.
bool json_nesting_within(std::string_view text, int limit);

}  // namespace pm
