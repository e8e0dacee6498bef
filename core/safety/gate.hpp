// The safe-to-erase gate: per source, whether erasing it would lose
// nothing. The application never erases; it only says when the person
// could. A source is safe when three checks pass, always in this order:
//   ledger_complete   every file of the source has an outcome and is
//                     represented in the new library;
//   library_verified  the finished library was read back from the disk
//                     without a problem since it last changed;
//   second_copy       a checked backup of that library is on a disk known
//                     to differ from the library's.
// A source that is, lies inside or holds the library folder or a backup
// folder is never safe: erasing it would erase what the gate stands on.
// The last two depend only on the job, so they are computed once and copied
// into every source's checklist.
// Everything here only reads, apart from creating the verification and
// backup tables when they are missing, so that a job that never verified
// or backed up reads no rows instead of failing.
// Thread safety: plain functions on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/library/library_target.hpp"
#include "core/sources/source.hpp"

namespace pm::safety {

struct GateItem {
  std::string id;  // ledger_complete | library_verified | second_copy
  bool pass = false;
  std::string reason;             // one sentence for the person, never empty
  std::optional<std::int64_t> at;  // Unix seconds of the verify or backup judged
  bool operator==(const GateItem&) const = default;
};

struct SourceGate {
  std::int64_t source_id = 0;
  std::string source_path;
  std::string source_kind;
  bool safe = false;
  std::vector<GateItem> items;  // ledger_complete, library_verified, second_copy
  std::string explanation;
};

// The job's library build run: its state and last update.
struct ApplyRunState {
  std::string state;
  std::int64_t updated_at = 0;
};

// Creates `verify_runs` and then `backup_runs` when missing.
[[nodiscard]] Result<void> ensure_gate_tables(db::JobDatabase& db);

// The job's `apply_runs` state and update time; none when the build never
// started; or the database's text.
[[nodiscard]] Result<std::optional<ApplyRunState>> apply_run_state(db::JobDatabase& db, std::int64_t job_id);

// The `library_verified` item: judges the newer of the newest verify run
// and the stored receipt's last check. A receipt that does not read counts
// as one without a check.
[[nodiscard]] Result<GateItem> gate_library_items(db::JobDatabase& db, std::int64_t job_id,
                                                  const std::optional<ApplyRunState>& run);

// The `second_copy` item: judges the newest backup run against the
// library's manifest as it is now, the backup folder's reachability and
// the disks of the backup and the library as `volumes` tells them now. A
// disk whose identity cannot be told is no proof of another disk: the item
// passes only when both identities are known and differ.
[[nodiscard]] Result<GateItem> gate_backup_item(db::JobDatabase& db, std::int64_t job_id,
                                                const std::optional<ApplyRunState>& run,
                                                const library::VolumeQueries& volumes);

// How a source's root meets one of the folders the job keeps: the root is
// the folder, lies inside it or holds it.
struct KeptFolderOverlap {
  enum class Folder : std::uint8_t { library, backup };
  enum class Relation : std::uint8_t { is, inside, holds };
  Folder folder = Folder::library;
  Relation relation = Relation::is;
  std::string path;  // the folder as stored for the job
  bool operator==(const KeptFolderOverlap&) const = default;
};

// The first of the job's library folder (as chosen or as built) and its
// backup folders (every backup run's, oldest first) that `root` meets; none
// when it meets none; or the database's text. Both sides are compared in
// canonical form where they resolve, component by component, bytes exact.
// Creates `backup_runs` when missing.
[[nodiscard]] Result<std::optional<KeptFolderOverlap>> kept_folder_overlap(db::JobDatabase& db, std::int64_t job_id,
                                                                           std::string_view root);

// The source's checklist: its own `ledger_complete` item followed by
// copies of the two job items, the verdict and its explanation. The ledger
// item fails first when the source meets a folder the job keeps
// (kept_folder_overlap), else it judges seven counts over the source's
// files and their ledger rows, taken in one pass. A failing read ends it
// with the database's text.
[[nodiscard]] Result<SourceGate> gate_source_accounting(db::JobDatabase& db, std::int64_t job_id,
                                                        const Source& source, const GateItem& library,
                                                        const GateItem& backup);

// "%Y-%m-%d %H:%M UTC"; empty outside the calendar's range.
std::string gate_time_text(std::int64_t unix_secs);

// "512.0 MB" below 1 GiB (in MiB, one decimal), else "1.5 GB" (in GiB).
std::string format_size(std::uint64_t bytes);

// For each item position from `first` to `last` (inclusive) in turn, the
// reason of the first source whose item at that position fails; none when
// every source passes every position in the range.
std::optional<std::string> first_failing_reason(std::size_t first, std::size_t last,
                                                std::span<const SourceGate> gates);

}  // namespace pm::safety
