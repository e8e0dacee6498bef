/*
 * Turns one job's stored decision rows into a map ordered by group id, all or nothing: a bad group
 * or keeper value ends the load, while an unusable saved list costs only that list.
 */
#include "core/analysis/decisions.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"

namespace pm::analysis {
namespace {

// The ids of a JSON array of signed 64-bit integers; empty for any other
// text (not JSON, not an array, an element that is no such integer).
std::vector<std::int64_t> parse_saved_ids(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(parsed->size());
  for (const Json& v : *parsed) {
    // Tested before is_number_integer, which is also true for unsigned values: 9223372036854775808
    // must be refused here, not wrapped to a negative id.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
      ids.push_back(static_cast<std::int64_t>(u));
    } else if (v.is_number_integer()) {
      ids.push_back(v.get<std::int64_t>());
    } else {
      // One bad element discards the ids already collected: [5, "x"] gives an empty list, not 5
      // alone.
      return {};
    }
  }
  return ids;
}

}  // namespace

Result<std::map<std::int64_t, Decision>> load_review_decisions(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT group_id, keeper_file_id, saved_file_ids FROM review_decisions WHERE job_id=?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, job_id);
  std::map<std::int64_t, Decision> decisions;
  auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
    auto group = row.strict_int64(0);
    if (!group) return std::unexpected(fmt::format("a review decision's group: {}", group.error()));
    auto keeper = row.strict_opt_int64(1);
    if (!keeper) return std::unexpected(fmt::format("the review decision of group {}: {}", *group, keeper.error()));
    // A later row for the same group replaces the earlier one. The ids are parsed into their own
    // vector, so the decision keeps no view of the row's text.
    decisions[*group] = Decision{*keeper, parse_saved_ids(row.text(2))};
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return decisions;
}

}  // namespace pm::analysis
