// The naming pass: for every event of the library plan that the planner
// named from a place or a time cluster and the person has not named, build
// its contact sheet, take the answer from the cache or ask the client, and
// store a pending suggestion.
//
// A client error that concerns one event (time-out, invalid output, a failed
// run) fails that event and the pass goes on; one that concerns every event
// (no client, signed out, rate limited, cancelled) stops the pass, which then
// still ends normally with `stopped` set. A database or encoder failure ends
// the pass with its text. Suggestions and cache rows are written one at a
// time, so whatever was written before an end stays.
// Thread safety: the pass runs on the caller's thread with the caller's own
// connection; only the cancel flag is shared.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ai_names/locate.hpp"
#include "core/base/cancel.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/organize/plan_store.hpp"
#include "core/thumbs/thumbs.hpp"

namespace pm::ai_names {

inline constexpr std::string_view kAiDisabledText = "ai_disabled: AI folder names are turned off";

struct AiNamesProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string current;  // the event's label; empty in the final report
};

struct AiNamesResult {
  std::uint64_t total = 0;
  std::uint64_t suggested = 0;
  std::uint64_t cached = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<std::pair<std::string, AiNamesError>> errors;  // event key, error
  std::optional<AiNamesError> stopped;
};

// Whether a client error stops the whole pass rather than failing one event.
bool stops_run(AiErrorCode code);

// {"done","total","current"}.
Json ai_names_progress_json(const AiNamesProgress& progress);
// {"total","suggested","cached","skipped","failed","errors","stopped"}.
Json ai_names_result_json(const AiNamesResult& result);
// {"code","message"} of a failed pass: the code is the text before its first
// colon when that holds no blank, else "error".
Json ai_names_error_json(std::string_view text);

// One client request for one sheet.
using AskAiClient = std::function<AiResult<std::string>(std::string_view jpeg, const CancelFlag* cancel)>;

struct AiNamesPass {
  std::int64_t job_id = 0;
  WritableRoots thumb_roots;
  thumbs::RenderContext render;
  AskAiClient ask;
  const CancelFlag* cancel = nullptr;
  std::function<void(const AiNamesProgress&)> progress;  // may be empty
};

// Whether the pass names `event`: formed from a place or a time cluster,
// not named by the person, and not decided in an earlier run.
bool is_ai_candidate(const organize::PlanEvent& event, const std::unordered_set<std::string>& decided);

// The whole pass (see the file comment); fails with the job's error text.
[[nodiscard]] Result<AiNamesResult> run_ai_names(db::JobDatabase& db, const AiNamesPass& pass);

// The pass over the plan's events in plan order, once the feature was found
// on and the plan loaded.
[[nodiscard]] Result<AiNamesResult> name_plan_events(db::JobDatabase& db, const AiNamesPass& pass,
                                                     std::span<const organize::PlanEvent> events);

}  // namespace pm::ai_names
