// Text rules of the library plan: the comparison key under which two names
// count as the same, and the date-time text of the plan.
// Thread safety: pure functions.
#pragma once
#include <string>
#include <string_view>

#include "core/dates/date_time.hpp"

namespace pm::organize {

// NFC, then every character mapped to its full lower-case form on its own
// (no context: a capital sigma always becomes the small sigma).
std::string name_fold_key(std::string_view name);

// "%Y-%m-%d %H:%M:%S" of a local date-time.
std::string format_datetime(const dates::DateTime& dt);

}  // namespace pm::organize
