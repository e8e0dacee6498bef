// The stored library plan: its reply records, the stamp of the inputs it
// was computed from, and the read-back that reuses it while the stamp holds.
// Thread safety: callers hand in their own connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/hash/hash.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::organize {

struct PlanEvent {
  std::string key;
  std::string name;
  std::optional<std::string> folder;
  std::string start;
  std::string end;
  std::uint64_t files = 0;
  std::uint64_t assets = 0;
  std::vector<std::int64_t> samples;
  std::string source;
  std::optional<std::string> place;
  bool renamed = false;
};

struct FolderCount {
  std::string folder;  // no final "/"
  std::uint64_t files = 0;
};

struct AlbumEntry {
  std::string name;
  std::uint64_t files = 0;
  std::string kind;  // "long" or "takeout"
};

struct OrganizePlan {
  std::string layout = "events";
  std::uint64_t files = 0;
  std::vector<PlanEvent> events;
  std::vector<FolderCount> months;
  std::vector<FolderCount> collections;
  std::vector<FolderCount> undated;
  std::vector<AlbumEntry> albums;
};

// The kept files' share of the stamp, fed one file at a time in ascending
// id: the planner feeds it from the rows it reads anyway, so a large job is
// not read twice.
class KeptFilesDigest {
 public:
  void add(std::int64_t id, std::optional<std::string_view> best_date, std::optional<std::int64_t> asset_id);
  std::uint64_t count() const { return count_; }
  std::string hex() const;

 private:
  std::uint64_t count_ = 0;
  hash::Blake3 hasher_;
};

// "v3:…": what the plan depends on; a different value makes a stored plan stale.
// The fields, joined by ":", are the number of kept files (a `kept` ledger
// outcome and no set-aside row), the BLAKE3 of their (id, best_date,
// asset_id) in id order, the number of library_files rows, the dates_rev
// setting (0 unless a signed decimal), the BLAKE3 of the renames text
// ("key=name" joined by "|" in key order) and analysis_runs.finished_at (0
// without a comparison). A digest rather than a sum: a same-length date or a
// renumbered asset must change it too. Fails with the database error.
Result<std::string> organize_stamp(db::JobDatabase& db, std::int64_t job_id);
// The same with the kept files already digested by the caller (the same
// files, read on the same connection since nothing changed).
[[nodiscard]] Result<std::string> organize_stamp(db::JobDatabase& db, std::int64_t job_id, const KeptFilesDigest& kept);

// The stored plan while its stamp is current, else a plan built and stored
// afresh (a stamp that cannot be computed counts as stale). Fails with the
// database error or the planner's.
Result<OrganizePlan> load_organize_plan(db::JobDatabase& db, std::int64_t job_id);

// Readers of the stored plan, each failing with the first database error.
// The events in plan order; a `samples` text that is no JSON array of
// integers reads as an empty list.
[[nodiscard]] Result<std::vector<PlanEvent>> read_plan_events(db::JobDatabase& db, std::int64_t job_id);
// The folders of the files of `kind` ("month", "collection", "undated") with
// their counts, ordered by the folder text with its final "/" (so
// "_Collections/Misc 2" before "_Collections/Misc"), returned without it.
[[nodiscard]] Result<std::vector<FolderCount>> read_folder_counts(db::JobDatabase& db, std::int64_t job_id, std::string_view kind);
// Albums by name, then kind, with their file rows.
[[nodiscard]] Result<std::vector<AlbumEntry>> read_album_entries(db::JobDatabase& db, std::int64_t job_id);
[[nodiscard]] Result<std::uint64_t> count_plan_files(db::JobDatabase& db, std::int64_t job_id);

// The photos and videos of the current plan (brought up to date first, as
// load_organize_plan does) that lie undated at or below `folder` (no final
// "/"), by file id. The folder is a byte prefix: neither case nor "_"
// stretches it.
[[nodiscard]] Result<std::vector<std::int64_t>> undated_media_in(db::JobDatabase& db, std::int64_t job_id, std::string_view folder);

}  // namespace pm::organize
