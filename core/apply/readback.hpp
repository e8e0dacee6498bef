// Read-back: every file the build put in the library is read again from the
// disk (not the page cache) and its BLAKE3 compared with the digest taken
// while it was written. The outcome of a library file is one row of
// `library_verified` (ok 1 with the SHA-256 read back, or ok 0 with why);
// an extra (sidecar, saved JPEG head) is marked `verified` in
// `library_extras`. A failed read-back is recorded and reading goes on; a
// later build reads back only what has not passed yet.
// Thread safety: the database calls run on the build's thread with its
// connection; only the reads of one batch run on other threads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/cancel.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/stream.hpp"

namespace pm::apply {

inline constexpr std::string_view kBlake3Mismatch = "BLAKE3 mismatch";

// What one read-back gave: the digests, or the text of the error.
using ReadBackOutcome = Result<hashio::FileDigests>;

struct Verdict {
  bool ok = false;
  std::optional<std::string> detail;  // "BLAKE3 mismatch" or the error; none when ok
};

// Decides and stores the outcome of one library file's read-back: ok only
// when the BLAKE3 read back is exactly `expected_blake3` (the size is not
// compared). A later read-back replaces an earlier one.
[[nodiscard]] Result<Verdict> record_library_verified(db::JobDatabase& conn, std::int64_t job_id,
                                                      std::int64_t file_id, std::string_view expected_blake3,
                                                      const ReadBackOutcome& outcome);

// Library files of the job whose read-back passed.
[[nodiscard]] Result<std::uint64_t> count_verified_library_files(db::JobDatabase& conn, std::int64_t job_id);

struct UnverifiedFile {
  std::int64_t file_id = 0;
  std::string dest_path;
  std::string blake3;     // of the copy as written
  std::int64_t size = 0;  // of the source as scanned; for progress only
};

// The job's library files without a passing read-back, by file id.
[[nodiscard]] Result<std::vector<UnverifiedFile>> load_unverified_library_files(db::JobDatabase& conn,
                                                                                std::int64_t job_id);

// Reads back every extra of the job not verified yet, in dest_path order,
// and marks those that match. Gives one failure line ("{dest_path}: {why}")
// per extra that did not; they stay unverified for the next build. A
// database error drops the lines gathered so far.
[[nodiscard]] Result<std::vector<std::string>> verify_library_extras(db::JobDatabase& conn, std::int64_t job_id,
                                                                     const std::filesystem::path& library_root);

// The volume the library lies on, built once per build.
struct LibraryVolume {
  std::uint64_t volume_key = 0;
  // A source lies on the same seek-bound disk: reads go one file at a time.
  bool shares_seek_bound_disk = false;
};

struct VerifyProgress {
  std::uint64_t total_files = 0, done_files = 0, verified_files = 0;
  std::int64_t total_bytes = 0, done_bytes = 0;
};

enum class VerifyEnd { finished, paused };

struct VerifyReport {
  VerifyEnd end = VerifyEnd::finished;
  std::vector<std::string> failures;  // files (by file id), then extras
};

// The verify phase: reads back every unverified library file (8 at once,
// or one at a time on a disk shared with a source, holding the roots' write
// lock for the whole loop when there is one), records each outcome, then
// the extras. Stops before a batch when `pause` is set, keeping what was
// recorded. `on_progress` (optional) sees each step. `verified_before` is
// the count the progress starts from.
[[nodiscard]] Result<VerifyReport> read_back_unverified_files(
    db::JobDatabase& conn, std::int64_t job_id, const std::filesystem::path& library_root,
    const LibraryVolume& volume, const WritableRoots& roots, const CancelFlag* pause,
    const std::function<void(const VerifyProgress&)>& on_progress = {});

}  // namespace pm::apply
