// The library build job: the job's plan becomes the library folder. Every
// kept file is copied once and read back, the extra copies of set-aside
// photos go to the recovery folder, the manifests are written and the
// receipt is stored in the run row.
//
// The job is resumable by construction: everything done is in the job's
// tables (library_files, library_extras, library_verified,
// metadata_enriched, the ledger, apply_runs), and every phase takes its
// work from them, so a start after a pause, a failure or a crash does only
// what is left. Whatever phase a run stopped in, a start walks every phase
// again: copy, recovery, verify, manifest, then done.
//
// Outcomes: a pause leaves the run row paused; a failure inside the phases
// marks it failed with its text; a failure before the phases (no library,
// a refused folder, a database error) leaves the row as it was and only
// reports. Every outcome ends with a last status through the sink, so a
// screen that follows the progress never waits on a build that ended.
//
// Thread safety: runs on the calling thread (the "apply" thread) with its
// own database connection; the copies run on the pipelines' threads. The
// sink is called from the calling thread only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/apply/pipeline.hpp"
#include "core/apply/receipt.hpp"
#include "core/apply/status.hpp"
#include "core/base/cancel.hpp"
#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/base/volume_key.hpp"
#include "core/fs/roots.hpp"
#include "core/library/library_target.hpp"

namespace pm::apply {

// The result of a build that saw its pause flag: no failure.
inline constexpr std::string_view kPausedText = "paused";
inline constexpr std::string_view kNoLibraryText = "no_library: choose where the library goes first";

struct ApplyJobSetup {
  const WritableRoots* data_roots = nullptr;  // required: the data folder's (the job database, its side store)
  std::filesystem::path db_path;              // the job database; the build opens its own connection
  std::int64_t job_id = 0;
  const CancelFlag* pause = nullptr;  // none: the build cannot be paused
  ApplyStatusSink sink;               // every status update; `send` only those due as events
  // Mounts and devices for the library folder check; empty members count as
  // "not a mount point" and "no identity".
  library::VolumeQueries volumes;
  CopyOptions options;       // 4 writers, automatic caps
  VolumeKeyFn volume_key;    // empty: the text rule
  io::Sys* sys = nullptr;    // none: the real system
  MonotonicClock clock;      // empty: steady_clock
  ReaderLimits reader;
  // Test hook: runs on a writer before each copy of the copy phase.
  std::function<void(std::size_t index)> before_item;
};

enum class ApplyEnd {
  done,     // the receipt is stored (or was already)
  paused,   // the run row is paused; a new start continues it
  failed,   // see `error`
};

struct ApplyJobOutcome {
  ApplyEnd end = ApplyEnd::failed;
  std::optional<std::string> error;  // the failure's text; none unless failed
  std::optional<Receipt> receipt;    // the receipt of a done build
  // True when the failure came before the phases (or while storing the
  // receipt): the run row was left as it was.
  bool before_phases = false;
};

// Runs the build from its run row (created on the first start) to its
// outcome. Never throws; every failure is in the outcome. Closes its
// connection before it returns.
ApplyJobOutcome run_apply_job(const ApplyJobSetup& setup);

// The end of a build that proved its library: removes the job's leftover
// side-store scratch files ("side/side-{job}-*.pm-scratch" beside the job
// database) through the data folder's roots. Stops silently at the first
// error; answers how many files were removed.
std::uint64_t remove_side_scratch_files(const WritableRoots& data_roots, const std::filesystem::path& db_path,
                                        std::int64_t job_id, io::Sys& sys = io::posix_sys());

}  // namespace pm::apply
