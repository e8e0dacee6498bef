// The cloud proof: the one-page account a person reads before leaving a
// cloud photo service. For every photo and video of the service's export it
// counts where the item ended up (the statuses of `items`), how many only
// the cloud had, how they spread over the export's albums and years, and
// how much of the export's own metadata reached the library.
// `total` = `in_library_total` + `unreadable` + `skipped` + `missing`
// always holds; inconsistent rows count as missing, never as errors.
// Thread safety: as `items`: the caller holds the command connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/leave_cloud/items.hpp"

namespace pm::leave_cloud {

struct AlbumTally {
  std::string album;
  std::uint64_t items = 0;
  std::uint64_t cloud_only = 0;
  bool operator==(const AlbumTally&) const = default;
};

struct YearTally {
  std::optional<std::int32_t> year;  // none: items without a year
  std::uint64_t items = 0;
  std::uint64_t cloud_only = 0;
  bool operator==(const YearTally&) const = default;
};

struct TakeoutMetadata {
  std::uint64_t dates_from_json = 0;
  std::uint64_t gps_from_json = 0;
  std::uint64_t captions = 0;
  std::uint64_t titles = 0;
  std::uint64_t albums_used = 0;
  std::uint64_t written_into_files = 0;
  bool operator==(const TakeoutMetadata&) const = default;
};

struct CloudProof {
  CloudService service = CloudService::google_photos;
  std::vector<std::int64_t> source_ids;
  bool library_done = false;
  std::uint64_t total = 0, total_bytes = 0;
  std::uint64_t in_library = 0, set_aside = 0, already_had = 0, same_in_cloud = 0;
  std::uint64_t unreadable = 0, skipped = 0, missing = 0;
  std::uint64_t in_library_total = 0, cloud_only = 0, also_elsewhere = 0, verified = 0;
  std::uint64_t other_files = 0, other_files_accounted = 0;
  std::vector<AlbumTally> by_album;  // most items first, then album bytes ascending
  std::uint64_t not_in_album = 0;
  std::vector<YearTally> by_year;  // ascending year, the row without a year last
  TakeoutMetadata metadata;
  bool complete = false;  // total > 0 and missing = 0
};

// The proof for `service` over every source of it in the job, or the first
// failing read's database text.
[[nodiscard]] Result<CloudProof> build_cloud_proof(db::JobDatabase& db, std::int64_t job_id, CloudService service);

}  // namespace pm::leave_cloud
