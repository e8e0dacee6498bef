// Suggested folder names: what the client said an event shows, turned into
// an event name (with the event's place) and a folder (with its date), kept
// per job and event until the person uses, edits or rejects it.
//
// A stored row changes only while it is pending: a new answer replaces a
// pending suggestion, and a decided one is never touched by a later run, so
// the person's decision wins over a run that was already going on.
// Thread safety: each call runs on the caller's own connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/organize/plan_store.hpp"

namespace pm::ai_names {

struct AiSuggestionRow {
  std::string key;
  std::string what;
  std::string name;
  std::string folder;
  std::string status;  // "pending", "accepted", "edited" or "rejected"
  std::optional<std::string> final_name;
  std::string start;  // empty when the plan no longer has the event
  std::optional<std::string> place;
};

// The first ten bytes of `start` ("YYYY-MM-DD"); empty when it is shorter
// or the cut would split a character.
std::string_view event_date(std::string_view start);

// The label a run announces for an event: its date, then a blank and the
// whole place when it has one.
std::string event_label(const organize::PlanEvent& event);

// `what`, then a blank and the place up to its first comma, unless that is
// empty or `what` already names it (ignoring case); made safe as a name.
std::string suggested_name(std::string_view what, const std::optional<std::string>& place);

// "YYYY/YYYY-MM-DD <name>", the date part made safe as a folder name.
std::string suggested_folder(std::string_view start, std::string_view name);

// Writes the event's pending suggestion, or replaces a pending one; a
// decided row is left as it is. Fails with the database's text.
[[nodiscard]] Result<void> store_ai_suggestion(db::JobDatabase& db, std::int64_t job_id,
                                               const organize::PlanEvent& event, std::string_view what,
                                               std::string_view sheet_hash);

// Every suggestion of the job: those whose event is in the plan in plan
// order, then those whose event is gone, by key.
[[nodiscard]] Result<std::vector<AiSuggestionRow>> load_ai_suggestions(db::JobDatabase& db, std::int64_t job_id);

// Keys of the job's suggestions that are no longer pending.
[[nodiscard]] Result<std::vector<std::string>> decided_ai_keys(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::ai_names
