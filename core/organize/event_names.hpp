// Text rules of the library plan: the cleaner of event names, the comparison
// key under which two names count as the same, and the date-time text of
// the plan.
// Thread safety: pure functions.
#pragma once
#include <string>
#include <string_view>

#include "core/dates/date_time.hpp"

namespace pm::organize {

// A folder, album or typed event name as used for an event folder: tidied
// like a folder name, at most 80 characters, trimmed of White_Space, then
// made a safe path component (never empty).
std::string clean_event_name(std::string_view name);

// NFC, then every character mapped to its full lower-case form on its own
// (no context: a capital sigma always becomes the small sigma).
std::string name_fold_key(std::string_view name);

// "%Y-%m-%d %H:%M:%S" of a local date-time.
std::string format_datetime(const dates::DateTime& dt);

}  // namespace pm::organize
