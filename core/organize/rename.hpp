// Event names of the person's own, stored until replaced or reset and
// applied by the planner; refused once the library build has started.
// Thread safety: the caller's connection (the command connection's lock
// serialises renames).
#pragma once
#include <cstdint>
#include <string_view>

#include "core/base/result.hpp"
#include "core/organize/plan_store.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::organize {

inline constexpr std::string_view kRenameApplyStarted =
    "apply_started: events can only be renamed before the copy starts";
inline constexpr std::string_view kRenameFormatCharacters =
    "a name cannot hold invisible format characters";

// The fresh plan after storing (or, for blanks or "_", resetting) the name.
// A name holding a format character (Cf: bidirectional controls,
// zero-width characters) is refused; C0 and C1 controls are cleaned away.
Result<OrganizePlan> rename_event(db::JobDatabase& db, std::int64_t job_id, std::string_view key,
                                  std::string_view name);

}  // namespace pm::organize
