// Effective dates: the date, zone, position, caption and title the library
// will use for every kept photo and video, rebuilt from the scan, the
// comparison's merge plans, accepted clock offsets and date decisions.
// Thread safety: the caller's connection and thread.
#pragma once
#include <cstdint>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::repair {

// Rebuilds the job's date_effective rows: true when rebuilt, false when the
// library build has started and rows exist already.
[[nodiscard]] Result<bool> build_effective_dates(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::repair
