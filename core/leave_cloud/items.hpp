// What a cloud export holds and where each of its photos and videos ended
// up: the machinery behind the cloud-only list and the cloud proof.
//
// A source belongs to a cloud service by its kind alone (Takeout zips and
// folders to Google Photos, and so on); folders and disks belong to none.
// One request loads every file of the job with its ledger row, library
// copy, read-back result and effective date into one in-memory index, then
// answers each per-item question (status, kept file, year, whether some
// source outside the service holds it too) by lookups. Nothing is cached
// between requests and nothing is written.
// Thread safety: plain functions; the caller holds the command connection
// from the first read to the last, so the index is one consistent picture.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/sources/source.hpp"

namespace pm::leave_cloud {

enum class CloudService : std::uint8_t { google_photos, amazon_photos, icloud };

std::string_view service_id(CloudService service);     // "google_photos", ...
std::string_view service_label(CloudService service);  // "Google Photos", ...
// Whether sources of `kind` are exports of `service`.
bool belongs_to(SourceKind kind, CloudService service);

// A ledger outcome as far as the cloud questions tell them apart; any text
// outside the list is `other`.
enum class Outcome : std::uint8_t {
  none,  // no ledger row
  kept,
  set_aside,
  unreadable,
  skipped,
  skipped_non_media,
  duplicate_of,
  merged_into,
  other,
};

// One file of the job as loaded, whatever its source. Texts the questions
// only read through a rule are kept in the rule's result: the year of the
// best date, the display name of the path.
struct CloudItem {
  std::int64_t source_id = 0;
  bool media = false;  // kind is exactly "photo" or "video"
  std::int64_t size = 0;
  std::string name;  // last component of the zip member, else of the path
  std::optional<std::string> album;
  bool has_best_date = false;
  std::optional<std::int32_t> best_year;  // of the best date, when it reads
  Outcome outcome = Outcome::none;
  std::optional<std::int64_t> target;
};

// The year a date text gives, when it has one.
struct DateYear {
  std::optional<std::int32_t> year;
};

struct CloudIndex {
  std::unordered_map<std::int64_t, CloudItem> items;  // every file of the job
  std::vector<std::vector<std::int64_t>> duplicate_groups;  // ascending group id
  std::unordered_set<std::int64_t> copies;  // files with a library copy
  // file id -> dest_path; filled only when the texts are asked for
  std::unordered_map<std::int64_t, std::string> library_paths;
  std::unordered_set<std::int64_t> verified;  // read back good
  std::unordered_map<std::int64_t, DateYear> effective_dates;  // rows with a date
  bool library_done = false;
};

enum class CloudItemStatus : std::uint8_t {
  in_library,
  set_aside,
  already_had,
  same_in_cloud,
  unreadable,
  skipped,
  missing,
};

struct Classified {
  CloudItemStatus status = CloudItemStatus::missing;
  std::optional<std::int64_t> kept;  // present for the first four statuses
};

using SourceSet = std::unordered_set<std::int64_t>;

// The service of source `source_id`; fails with "no source {id} in this
// job", with "source {id} is a {folder|disk} and not a cloud export", or
// with the database's text.
[[nodiscard]] Result<CloudService> cloud_service_of_source(db::JobDatabase& db, std::int64_t job_id,
                                                           std::int64_t source_id);

// The job's sources of `service`, ascending id.
[[nodiscard]] Result<std::vector<std::int64_t>> sources_of_service(db::JobDatabase& db, std::int64_t job_id,
                                                                  CloudService service);

// Every file of the job and what the cloud questions need of it; the first
// failing read ends it with the database's text. Without `texts` the items'
// names and the library paths are left empty: counting needs neither, and
// a million files' texts are most of the index's memory.
[[nodiscard]] Result<CloudIndex> load_cloud_items(db::JobDatabase& db, std::int64_t job_id, bool texts = true);

// The files that some source outside `service_sources` holds: its own files,
// their ledger targets, and every member of a copy group with a member
// outside the service.
std::unordered_set<std::int64_t> also_elsewhere_ids(const CloudIndex& index, const SourceSet& service_sources);

// The service's photos and videos, ascending file id.
std::vector<std::int64_t> service_media_ids(const CloudIndex& index, const SourceSet& service_sources);

// The status of file `file_id` (one of the index's items) and the kept file
// that stands for it in the library.
Classified classify_cloud_item(const CloudIndex& index, std::int64_t file_id, const SourceSet& service_sources);

// Whether a classified service item exists only in the cloud export.
bool is_cloud_only(const Classified& c, const std::unordered_set<std::int64_t>& elsewhere);

// The item's year: its effective date, else (with `use_kept`) the kept
// file's, else its best date; none when the chosen text gives none.
std::optional<std::int32_t> cloud_item_year(const CloudIndex& index, std::int64_t file_id, bool use_kept,
                                            std::optional<std::int64_t> kept);

// The year of a date text: its first four characters as an optional sign
// and digits ("1999-12-31 ..." gives 1999, "-123..." gives -123).
std::optional<std::int32_t> year_of_date_text(std::string_view text);

struct CloudOnlyItem {
  std::int64_t file_id = 0;
  std::string name;
  std::optional<std::string> album;
  std::int64_t size = 0;
  std::optional<std::string> library_path;
  std::optional<std::int32_t> year;
};

// Most items one page of the cloud-only list holds.
inline constexpr std::uint64_t kMaxCloudOnlyPage = 500;

// The cloud-only items of `service` in ascending file id, the first
// `offset` skipped, at most min(`limit`, 500) given.
[[nodiscard]] Result<std::vector<CloudOnlyItem>> cloud_only_page(db::JobDatabase& db, std::int64_t job_id,
                                                                 CloudService service, std::uint64_t offset,
                                                                 std::uint64_t limit);

}  // namespace pm::leave_cloud
