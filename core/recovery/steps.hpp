// The recovery folder "_Recovery" of a library: every extra member of a
// set-aside asset and every merged copy gets a verified copy there, so
// nothing the build does not keep as a library file is lost. Each file
// becomes one step: nothing to do, already represented, unreadable, or a
// copy to make. Copies are made on writer threads (copy_to_recovery) and
// finished on the pass's main thread (Planner::record); every other step is
// recorded by record_step. The destination names are chosen by the
// set-aside planner (set_aside.hpp).
//
// Thread safety: copy_to_recovery runs on any thread with its own archive
// cache. The Planner, the connection and everything else here belong to
// the pass's main thread, which uses them in item order.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/stream.hpp"

namespace pm::recovery {

inline constexpr std::string_view kRecoveryFolder = kRecoveryFolderName;

inline constexpr std::string_view kNotAMergedCopy = "not a merged copy";
inline constexpr std::string_view kAlreadyInRecovery = "already in the recovery folder";
inline constexpr std::string_view kCopiedAndVerified = "copied and verified";
inline constexpr std::string_view kFoundFromEarlierRun = "found from an earlier run (same BLAKE3)";
inline constexpr std::string_view kSetAsideReason = "set aside: kept in the recovery folder";

// One row of `files` as the recovery steps read it.
struct FileRow {
  std::int64_t id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string zip_entry;  // empty for a plain file
  std::optional<std::string> blake3;
  std::optional<std::string> light_key;
  std::int64_t size = 0;
};

// The row of `file_id` in the job, none without one.
[[nodiscard]] Result<std::optional<FileRow>> load_file_row(db::JobDatabase& conn, std::int64_t job_id,
                                                           std::int64_t file_id);

// One planned copy into the recovery folder.
struct RecoveryCopy {
  std::optional<std::int64_t> target_file_id;  // the kept file of a set-aside member
  FileRow file;
  std::filesystem::path source_path;  // source root joined with rel_path
  std::optional<std::filesystem::path> source_root;
  std::string dest_path;              // library-relative, first component "_Recovery"
  std::filesystem::path destination;  // absolute
  std::optional<std::string> existing_blake3;  // an identical file already lies there
  bool merged_copy = false;
};

// What became of one file.
struct StepOutcome {
  std::string reason;
  std::optional<std::string> library_path;
  std::int64_t file_id = 0;
  std::uint64_t bytes_copied = 0;
  bool copied = false;
};

struct DoneStep {
  StepOutcome outcome;
};
struct SetAsideStep {
  std::optional<std::int64_t> target_file_id;
  std::string target_path;
  std::int64_t file_id = 0;
};
struct ReadFailedStep {
  std::string message;
  std::int64_t file_id = 0;
};
struct CopyStep {
  RecoveryCopy copy;
};
using RecoveryStep = std::variant<DoneStep, SetAsideStep, ReadFailedStep, CopyStep>;

// What one recovery phase decides with: labels and roots of the sources,
// the names used in this phase (case-folded) and the destination planned
// for each file.
struct Planner {
  std::filesystem::path library_root;
  std::map<std::int64_t, std::string> labels;
  std::map<std::int64_t, std::filesystem::path> source_roots;
  std::unordered_set<std::string> used_names;
  std::map<std::int64_t, std::string> planned;
  hashio::ZipArchiveCache zip_cache;
  io::Sys* sys = nullptr;  // none: the real system

  // Fails with the error of loading the sources or their labels.
  [[nodiscard]] static Result<Planner> create(db::JobDatabase& conn, std::int64_t job_id,
                                              const std::filesystem::path& library_root,
                                              io::Sys* sys = nullptr);

  io::Sys& system() const { return sys ? *sys : io::posix_sys(); }

  struct Finished {
    std::string blake3;
    std::uint64_t bytes = 0;
    bool copied = false;
  };
  struct NameTaken {
    hashio::IoError error;
  };
  struct ReadFailed {
    hashio::IoError error;
  };
  struct Failed {
    std::string error;
  };
  using CopyResult = std::variant<Finished, NameTaken, ReadFailed, Failed>;

  // A finished copy step: its outcome and the BLAKE3 of the copy (none
  // when nothing was placed).
  struct Recorded {
    StepOutcome outcome;
    std::optional<std::string> blake3;
  };

  // Finishes a copy step on the main thread: a taken name is planned again
  // and copied here; a finished copy gets its library_files row (and a
  // set-aside member its ledger row); an unreadable light-keyed member its
  // unreadable ledger row. Failures and database errors are the error.
  [[nodiscard]] Result<Recorded> record(db::JobDatabase& conn, std::int64_t job_id, const WritableRoots& roots,
                                        RecoveryCopy& copy, CopyResult first_result);
};

struct MergedCopy {
  std::int64_t file_id = 0;
  std::int64_t size = 0;
};

// Merged copies of the job without a library copy, by source path,
// relative path and zip member.
[[nodiscard]] Result<std::vector<MergedCopy>> list_merged_copies(db::JobDatabase& conn, std::int64_t job_id);

// The step of a merged copy: "not a merged copy" when it was planned in
// this phase already or its ledger says otherwise, "already in the recovery
// folder" when it has a library copy, else a copy.
[[nodiscard]] Result<RecoveryStep> recovery_step(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                                 const WritableRoots& roots, std::int64_t file_id);

// Records a step that needs no copy; a copy step is refused.
[[nodiscard]] Result<StepOutcome> record_step(db::JobDatabase& conn, std::int64_t job_id, const RecoveryStep& step);

// Makes the copy of a copy step (on a writer thread): nothing when an
// identical file is already there, else a verified copy through write_copy.
[[nodiscard]] Planner::CopyResult copy_to_recovery(const RecoveryCopy& copy, const WritableRoots& roots,
                                                   hashio::ZipArchiveCache& zip_cache, std::mutex* disk_lock,
                                                   io::Sys& sys = io::posix_sys());

}  // namespace pm::recovery
