// The Review commands: pages of duplicate groups (review_groups in risk
// order with decisions, analysis_groups in id order in a short form), and
// the decisions themselves (save_decision, clear_decision, apply_to_all)
// with class_rule's preview of accepting every suggestion of a class.
//
// Every command works on the command connection and holds it from its lock
// to its reply, so a check and the write after it see the same rows as far
// as other commands go. A writing command checks everything first and then
// writes one statement: a refusal leaves the decisions as they were.
// Database failures are logged at ERROR and answered; argument and class
// refusals are answered only.
// Thread safety: the bodies run on the command thread.
#pragma once
#include <cstdint>
#include <string_view>

#include "app/dispatcher.hpp"
#include "core/analysis/class.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::app {

// At most this many groups answer one page, whatever the caller asks.
inline constexpr std::uint64_t kMaxReviewPage = 500;

// The class argument of review_groups, class_rule and apply_to_all: trimmed
// of Unicode white space, one class word exactly, and not a proven-copy
// class. Fails with "Unknown class: {raw}" or "Proven copies are not
// reviewed.".
[[nodiscard]] Result<AnalysisClass> review_class(std::string_view raw);

// One page of `cls`'s groups of job `job_id` in risk order, with members,
// risk and saved decisions, as review_groups answers it. Fails with the
// database's text (not logged here).
[[nodiscard]] Result<Json> review_groups_page(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls,
                                              std::uint64_t offset, std::uint64_t limit);

// One page of `cls`'s groups in id order, in the short form.
[[nodiscard]] Result<Json> analysis_groups_page(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls,
                                                std::uint64_t offset, std::uint64_t limit);

// Registers review_groups, analysis_groups, save_decision, clear_decision,
// class_rule and apply_to_all.
void register_review_commands(CommandTable& table);

}  // namespace pm::app
