// The duplicate groups as Review shows them: every group of a class scored
// for risk, so that groups where setting a copy aside could lose something
// come first; a group's stored row; and the members of a list of groups
// with everything Review shows about each file.
//
// Risk reads the whole class in one query and one pass: a group's evidence
// (damage, payloads, largest differences, cameras, days, sizes) is gathered
// row by row, and only whether more than one distinct value was seen
// matters, so each distinct count is kept as the first value and a flag.
//
// Paths are the stored bytes; they become valid UTF-8 only where they are
// written as JSON.
// Thread safety: every call reads on the caller's connection and thread and
// keeps nothing between calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/class.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::review {

// One group's place in Review's order.
struct GroupRisk {
  std::int64_t group_id = 0;
  double risk = 0;
  std::vector<std::string> reasons;  // in the order of the rules
  bool operator==(const GroupRisk&) const = default;
};

// The risk statement of one class (?1 the job, ?2 the class word), one row
// per member in no particular order.
extern const char* const kRiskQuery;

// Every group of `cls` in job `job_id` with at least one member, riskiest
// first (scores in IEEE total order), equal scores by ascending group id.
// Fails with the database's text, also for a column of an unexpected type.
[[nodiscard]] Result<std::vector<GroupRisk>> load_review_groups(db::JobDatabase& db, std::int64_t job_id,
                                                                AnalysisClass cls);

// One analysis_groups row, selected as
// "SELECT id, keeper_file_id, keeper_reason, auto, files, bytes, class".
struct GroupRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> keeper_file_id;
  std::optional<std::string> keeper_reason;
  bool automatic = false;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::string cls;  // as stored; may be no class word
};

// The columns above, in that order; fails with the column-type text.
[[nodiscard]] Result<GroupRow> read_group_row(const db::Statement& row);

struct ReviewMember {
  std::int64_t file_id = 0;
  std::optional<std::int64_t> asset_id;
  std::optional<std::string> asset_kind;
  std::string path;  // member_display_path, bytes
  std::string source_kind;
  std::int64_t size = 0;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> date, date_source;
  std::vector<std::string> flags;
  bool is_keeper = false;
  std::optional<std::string> keeper_reason;  // the group's, on the keeper only
  std::optional<AnalysisClass> verdict;
  std::optional<double> tile_max, mean_diff;
  std::optional<std::string> detail;
  std::optional<std::string> outcome;
  std::vector<std::string> asset_files;  // display paths, bytes
  // Filled by review_groups alone.
  std::string source_label;
  std::optional<std::string> camera;
  bool has_gps = false;
};

struct ReviewGroup {
  GroupRow row;
  AnalysisClass cls = AnalysisClass::duplicate;
  std::vector<ReviewMember> members;  // keeper first, then as stored
};

// The groups of `rows`, in input order, each with its members; a row whose
// class is no class word is left out. Fails with the first database error.
[[nodiscard]] Result<std::vector<ReviewGroup>> load_group_members(db::JobDatabase& db,
                                                                  const std::vector<GroupRow>& rows);

// A camera's text from EXIF make and model, each trimmed of white space:
// the model alone when it already starts with the make (any case), else
// "make model"; one alone when the other is absent or blank; none without
// either.
std::optional<std::string> camera_label(std::optional<std::string_view> make, std::optional<std::string_view> model);

// Where a file lies, for display: the source root (or, for a root that is
// an existing file such as a Takeout zip, the folder holding it; a root
// that cannot be examined is used unchanged) joined with `rel_path`, and
// "!" and the entry for a zip member.
std::string member_display_path(const std::filesystem::path& source_path, std::string_view rel_path,
                                std::string_view zip_entry);

}  // namespace pm::review
