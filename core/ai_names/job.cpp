/*
 * Turns plan events into stored name suggestions and renders progress, results and errors as JSON.
 * run_ai_names checks the setting and loads the plan, then name_plan_events filters the events and
 * takes the candidates one by one through contact sheet, cache lookup or client request, and
 * storage. A finished candidate lands in exactly one of the counters cached, suggested, skipped
 * and failed, so their sum is the number dealt with. Database and sheet failures leave through
 * fail, while client errors stay inside the result.
 */
#include "core/ai_names/job.hpp"

#include <unordered_set>

#include "core/ai_names/cache.hpp"
#include "core/ai_names/sheet.hpp"
#include "core/ai_names/suggestions.hpp"
#include "core/db/accessors.hpp"
#include "core/organize/plan_store.hpp"

namespace pm::ai_names {

// A code not listed here stops the run, so a new enumerator does too until it is added to the
// per-event cases.
bool stops_run(AiErrorCode code) {
  switch (code) {
    case AiErrorCode::timeout:
    case AiErrorCode::invalid_output:
    case AiErrorCode::cli_failed: return false;
    default: return true;
  }
}

Json ai_names_progress_json(const AiNamesProgress& p) {
  Json j = Json::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["current"] = p.current;
  return j;
}

Json ai_names_result_json(const AiNamesResult& r) {
  Json errors = Json::array();
  // Pairs in an array keep the order in which the events failed, which an object keyed by event
  // would not promise.
  for (const auto& [key, error] : r.errors) errors.push_back(Json::array({key, ai_error_json(error)}));
  Json j = Json::object();
  j["total"] = r.total;
  j["suggested"] = r.suggested;
  j["cached"] = r.cached;
  j["skipped"] = r.skipped;
  j["failed"] = r.failed;
  j["errors"] = std::move(errors);
  j["stopped"] = r.stopped ? ai_error_json(*r.stopped) : Json(nullptr);
  return j;
}

Json ai_names_error_json(std::string_view text) {
  std::string code = "error";
  // "ai_disabled: AI folder names are turned off" gives the code "ai_disabled"; "AI scratch
  // folder: ..." has blanks before its colon and gives "error". The message keeps the full text
  // either way.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const auto head = text.substr(0, colon);
    if (head.find(' ') == std::string_view::npos) code = std::string(head);
  }
  Json j = Json::object();
  j["code"] = code;
  j["message"] = std::string(text);
  return j;
}

bool is_ai_candidate(const organize::PlanEvent& e, const std::unordered_set<std::string>& decided) {
  return (e.source == "place" || e.source == "cluster") && !e.renamed && !decided.contains(e.key);
}

Result<AiNamesResult> run_ai_names(db::JobDatabase& db, const AiNamesPass& pass) {
  auto enabled = db::get_setting(db, pass.job_id, db::kSettingAiNamesEnabled);
  if (!enabled) return fail(std::move(enabled.error()));
  if (*enabled != "1") return fail(std::string(kAiDisabledText));
  auto plan = organize::load_organize_plan(db, pass.job_id);
  if (!plan) return fail(std::move(plan.error()));
  return name_plan_events(db, pass, plan->events);
}

Result<AiNamesResult> name_plan_events(db::JobDatabase& db, const AiNamesPass& pass,
                                       std::span<const organize::PlanEvent> events) {
  auto decided_keys = decided_ai_keys(db, pass.job_id);
  if (!decided_keys) return fail(std::move(decided_keys.error()));
  const std::unordered_set<std::string> decided(decided_keys->begin(), decided_keys->end());

  // These point into the caller's span, so the events must stay in place during the pass. They are
  // gathered first because the first report already needs the total.
  std::vector<const organize::PlanEvent*> candidates;
  for (const auto& e : events)
    if (is_ai_candidate(e, decided)) candidates.push_back(&e);

  AiNamesResult r;
  r.total = candidates.size();
  auto report = [&](std::uint64_t done, std::string current) {
    if (pass.progress) pass.progress(AiNamesProgress{done, r.total, std::move(current)});
  };
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const organize::PlanEvent& event = *candidates[k];
    // Reported before the work, so k counts the events already finished: with three candidates the
    // loop reports 0, 1 and 2.
    report(k, event_label(event));
    if (pass.cancel && pass.cancel->cancelled()) {
      r.stopped = AiNamesError{AiErrorCode::cancelled, "cancelled"};
      break;
    }
    auto sheet = build_contact_sheet(db, pass.job_id, event.key, pass.thumb_roots, pass.render);
    if (!sheet) return fail(std::move(sheet.error()));
    if (!*sheet) {
      ++r.skipped;
      continue;
    }
    // The key comes from the sheet alone, so another event or a later run whose sheet gives the
    // same key reuses the answer without a request.
    const std::string key = ai_cache_key(**sheet);
    auto hit = cached_ai_answer(db, key);
    if (!hit) return fail(std::move(hit.error()));
    if (*hit) {
      auto stored = store_ai_suggestion(db, pass.job_id, event, **hit, key);
      if (!stored) return fail(std::move(stored.error()));
      ++r.cached;
      continue;
    }
    const std::string_view jpeg(reinterpret_cast<const char*>((*sheet)->data()), (*sheet)->size());
    auto answer = pass.ask(jpeg, pass.cancel);
    if (!answer) {
      if (stops_run(answer.error().code)) {
        r.stopped = std::move(answer.error());
        // The event that stops the run enters no counter and no error entry.
        break;
      }
      ++r.failed;
      r.errors.emplace_back(event.key, std::move(answer.error()));
      continue;
    }
    // The answer is cached before the suggestion is stored: if the second write fails, a later run
    // can still find the answer.
    auto cached = store_ai_answer(db, key, *answer);
    if (!cached) return fail(std::move(cached.error()));
    auto stored = store_ai_suggestion(db, pass.job_id, event, *answer, key);
    if (!stored) return fail(std::move(stored.error()));
    ++r.suggested;
  }
  // After a stop this stays below the total: three of five finished reports 3 of 5.
  report(r.cached + r.suggested + r.skipped + r.failed, {});
  return r;
}

}  // namespace pm::ai_names
