// The per-source recounts after a scan: how many placeholders and packages
// each source holds (every `files` row with its id counts), and the
// read-only mark, set for iCloud sources and for every source that holds a
// placeholder or a package and never cleared here.
// Thread safety: the caller's connection only.
#pragma once
#include <vector>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"
#include "core/sources/source.hpp"

namespace pm::scan {

// What the recount's walk of the files saw besides the counts.
struct Recounted {
  // Some `files` row, of any job, lies in a Takeout album folder. Without
  // one, Takeout matching has no file to link. True when nothing was read.
  bool takeout_files = true;
};

// Updates the `sources` row of each of `sources`; the first database error
// ends it.
[[nodiscard]] Result<Recounted> recount_sources(db::JobDatabase& db, const std::vector<Source>& sources);

}  // namespace pm::scan
