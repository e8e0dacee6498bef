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

// "v3:…": what the plan depends on; a different value makes a stored plan stale.
Result<std::string> organize_stamp(db::JobDatabase& db, std::int64_t job_id);

// The stored plan while its stamp is current, else a plan built and stored afresh.
Result<OrganizePlan> load_organize_plan(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::organize
