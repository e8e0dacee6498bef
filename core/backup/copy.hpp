// One file of a backup: its copy into the backup folder (create) and its
// check against the library's manifests (verify), each sorting the file
// into exactly one outcome counter of the run's record.
//
// A backup is judged against the library's manifests, never the database:
// it is good when every listed file is present with exactly the listed
// bytes. Nothing in a backup is ever replaced or deleted: a file in the way
// is left as it is; only our own ".partial" files are removed. A copy is
// read back from its ".partial" (unbuffered, after the flush) and renamed
// into place only when the bytes match, so a final name never holds a copy
// that read back wrong.
// Thread safety: plain functions on the caller's thread; the record is the
// caller's.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"

namespace pm::backup {

inline constexpr std::size_t kMaxProblemTexts = 50;

// One backup run, as stored in `backup_runs` and sent to the page.
struct BackupRecord {
  std::int64_t id = 0;
  std::string kind;  // create or verify
  std::string path;
  std::string library;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ok_files = 0;
  std::uint64_t copied = 0;
  std::uint64_t already_there = 0;
  std::uint64_t missing = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t unreadable = 0;
  std::string result;  // ok, failed or cancelled; empty until stored
  bool same_volume = false;
  std::string manifest_fingerprint;
  std::vector<std::string> detail;  // the first problems
  bool operator==(const BackupRecord&) const = default;

  std::uint64_t problems() const { return missing + mismatched + conflicts + unreadable; }
};

// A fresh record started now (0 for a clock before 1970); paths as text
// with invalid characters replaced.
BackupRecord new_backup_record(std::string_view kind, const std::filesystem::path& path,
                               const std::filesystem::path& library, std::string fingerprint, bool same_volume);

// Keeps `text` while fewer than kMaxProblemTexts are kept; the counters
// count every problem regardless.
void keep_first_problems(BackupRecord& record, std::string text);

// The expected digests of one relative path (lower-case hex).
struct ManifestDigests {
  std::optional<std::string> blake3;
  std::optional<std::string> sha256;
  bool operator==(const ManifestDigests&) const = default;
};

// Relative path ('/'-separated, byte order) to its expected digests.
using ManifestMap = std::map<std::string, ManifestDigests>;

struct LibraryManifests {
  ManifestMap entries;
  std::string fingerprint;  // BLAKE3 hex of manifest-sha256.txt
};

// The library's manifest-sha256.txt, and manifest-blake3.txt when it is a
// regular file, as one map (read by the verification's own manifest reader,
// so a digest in capitals is lower-cased there as it is for run_verify); the
// fingerprint of the SHA-256 manifest. Fails with the reader's text.
[[nodiscard]] Result<LibraryManifests> check_backup_manifests(const std::filesystem::path& library);

// Checks one file of an existing backup; gives the byte count for progress.
std::uint64_t verify_backup_file(const std::filesystem::path& backup, std::string_view rel,
                                 const ManifestDigests& expected, BackupRecord& record);

// Copies one library file (or proof file) into the backup unless it is
// there already; gives the byte count for progress. Every change on disk
// goes through `sys` inside `roots`.
std::uint64_t backup_copy(const WritableRoots& roots, const std::filesystem::path& library,
                          const std::filesystem::path& backup, std::string_view rel, const ManifestDigests& expected,
                          BackupRecord& record, io::Sys& sys = io::posix_sys());

}  // namespace pm::backup
