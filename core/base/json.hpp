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

// Parses `text`; fails with the parser's message instead of throwing.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

}  // namespace pm
