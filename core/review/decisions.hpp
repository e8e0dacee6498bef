// The person's review decisions: for each reviewed group, the member kept
// as keeper (none only for a screenshot group, where nothing need be kept)
// and the further members kept as well. One review_decisions row per job
// and group; a group without one is undecided.
//
// Writers keep the rows sound: the keeper and every saved id are members of
// the group, the saved ids ascend without repeats and never name the
// keeper, and an automatic group never gets a row. Once the job's library
// build has started (an apply_runs row exists) nothing may change them.
//
// The saved ids are read by the same parse as the library build's reader
// (analysis/decisions), so Review and the build never disagree about what a
// stored decision keeps.
// Thread safety: every call runs on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::review {

struct Decision {
  std::int64_t group_id = 0;
  std::optional<std::int64_t> keeper_file_id;  // none: no keeper
  std::vector<std::int64_t> saved_file_ids;
  bool operator==(const Decision&) const = default;
};

inline constexpr std::string_view kApplyStartedText =
    "apply_started: decisions cannot change once the library is being built";

// Nothing while decisions may still change; kApplyStartedText once the
// job's library build has started; else the database's text.
[[nodiscard]] Result<void> ensure_decisions_open(db::JobDatabase& db, std::int64_t job_id);

// The compact JSON array of `ids` as stored: "[3,9]", "[]".
std::string saved_ids_text(const std::vector<std::int64_t>& ids);

// Writes `d` for its group in one statement, replacing the group's earlier
// decision, with source "user" and the current time. The ids are stored as
// given: the caller has checked and ordered them.
[[nodiscard]] Result<void> save_review_decision(db::JobDatabase& db, std::int64_t job_id, const Decision& d);

// Every decision of the job by group id. A saved-ids text that is not an
// array of integers reads as an empty list; a group or keeper that is not
// an integer fails.
[[nodiscard]] Result<std::map<std::int64_t, Decision>> load_review_decisions(db::JobDatabase& db,
                                                                             std::int64_t job_id);

// Groups of the job that need review (auto 0) and have no decision.
[[nodiscard]] Result<std::uint64_t> count_undecided_groups(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::review
