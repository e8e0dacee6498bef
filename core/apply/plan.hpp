// The copy phase of the build: every kept file not yet in the library gets
// a destination that collides with nothing (no name the job ever recorded,
// none planned earlier in this run, whatever the letter case or Unicode
// form, nothing already lying in the library folder), then the copies are
// made on per-disk writers and recorded in plan order.
//
// A file already at its chosen name with exactly the bytes the copy must
// have (left by an interrupted run) is adopted rather than copied again;
// one with other bytes is kept and the copy takes the next numbered name.
// Folders and symbolic links in the way are stepped over, never followed.
// Files that cannot be planned or copied become error lines, returned in
// plan order; only a pause, a database error or a failed clean-up of a
// leftover partial file fails the whole phase.
// Thread safety: the build thread with its own connection; the copies run
// on the pipeline's writers (pipeline.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/apply/names.hpp"
#include "core/apply/pipeline.hpp"
#include "core/library/files.hpp"
#include "core/library/records.hpp"
#include "core/repair/metadata.hpp"

namespace pm::apply {

// The first-choice library path of one file ('/'-separated, relative).
using LayoutRule = std::function<std::string(const NamingInput& input)>;

// At most this many names are tried per file.
inline constexpr std::uint64_t kMaxCandidates = 100'000;

struct CopyPlanSetup {
  CopyWorkersSetup workers;  // roots and library_root required; pause, system calls and hooks
  LayoutRule layout;         // empty: month_destination
  const repair::EnrichmentInputs* enrichment = nullptr;  // none: no file is enriched
  library::StagedCopies staged = library::library_staged_copies();
  // A file that could not be planned counts as handled for progress, its
  // bytes as done and as work done.
  std::function<void(const library::CopyPlanRow& row)> not_planned;
  CopyProgress progress;
};

// What planning made of the rows: the items to copy, in row order, and the
// error lines of the rows that could not be planned.
struct PlannedCopies {
  std::vector<CopyPlanItem> items;
  std::vector<library::ErrorLine> errors;
};

// The error line of `row`: its source path ("zip!member" for a member),
// ": " and `message`.
std::string file_error_line(const library::CopyPlanRow& row, const std::filesystem::path& source_path,
                            std::string_view message);

// Plans the rows without copying: destinations chosen and reserved, their
// folders made, leftover partial files of new copies removed. Fails with
// "paused" when the pause flag is set, with the database's text while
// loading the sources, labels or recorded names, or when a leftover
// partial file cannot be removed.
[[nodiscard]] Result<PlannedCopies> plan_copy_items(db::JobDatabase& conn, std::int64_t job_id,
                                                    const CopyPlanSetup& setup,
                                                    std::span<const library::CopyPlanRow> rows);

// Plans the rows, copies them on the pipeline and records every result.
// Gives the error lines' texts in plan order (empty: every planned file is
// in the library), or fails as plan_copy_items does, with "paused" when
// the pipeline stopped early on a pause, or with its first database error.
[[nodiscard]] Result<std::vector<std::string>> plan_library_copy(db::JobDatabase& conn, std::int64_t job_id,
                                                                 const CopyPlanSetup& setup,
                                                                 std::span<const library::CopyPlanRow> rows);

}  // namespace pm::apply
