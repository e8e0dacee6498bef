// The per-source recounts after a scan: how many placeholders and packages
// each source holds (every `files` row with its id counts), and the
// read-only mark, set for iCloud sources and for every source that holds a
// placeholder or a package and never cleared here.
// Thread safety: the caller's connection only.
#pragma once
#include <vector>

#include "core/db/connection.hpp"
#include "core/result.hpp"
#include "core/sources/source.hpp"

namespace pm::scan {

// Updates the `sources` row of each of `sources`; the first database error
// ends it.
[[nodiscard]] Result<void> recount_sources(db::JobDatabase& db, const std::vector<Source>& sources);

}  // namespace pm::scan
