/*
 * Serves the library plan, its layout choice and the renaming of its events. Loading and renaming
 * both end in `plan_reply`, which adds the stored layout, so the two answers have the same shape.
 * `organize_set_layout` just writes the setting that those replies read later.
 */
#include "app/commands/organize.hpp"

#include <string>
#include <utility>

#include "app/commands/records.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/organize/plan_store.hpp"
#include "core/organize/rename.hpp"

namespace pm::app {
namespace {

constexpr std::string_view kMonthLayout = "month";
constexpr std::string_view kEventsLayout = "events";

// The layout a plan reply carries: only the exact word selects months.
Result<std::string> reply_layout(db::JobDatabase& db, std::int64_t job_id) {
  auto stored = db::get_setting(db, job_id, db::kSettingLayout);
  if (!stored) return fail(std::move(stored.error()));
  return std::string(*stored == kMonthLayout ? kMonthLayout : kEventsLayout);
}

// Takes the plan as an outcome, so that loading and renaming share one way of logging and
// answering failures. The plan's own layout is replaced by the setting's before it is written out.
// The caller must still hold the connection, which is used here for the setting.
Result<Json> plan_reply(db::JobDatabase& db, std::int64_t job_id, Result<organize::OrganizePlan> plan) {
  if (!plan) return fail(log_io_error(plan.error()));
  auto layout = reply_layout(db, job_id);
  if (!layout) return fail(log_io_error(layout.error()));
  plan->layout = std::move(*layout);
  return organize_plan_json(*plan);
}

Result<Json> organize_plan(Call& c) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  const std::int64_t job = held->job;
  return plan_reply(*held->db, job, organize::load_organize_plan(*held->db, job));
}

Result<Json> organize_set_layout(Call& c) {
  // Words outside these two are refused here, before the job or the connection is touched.
  auto layout = c.args().word("layout", {kEventsLayout, kMonthLayout});
  if (!layout) return fail(std::move(layout.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  if (auto put = db::put_setting(**db, (*s)->job_id, db::kSettingLayout, *layout); !put)
    return fail(log_io_error(put.error()));
  return Json();
}

Result<Json> organize_rename_event(Call& c) {
  auto key = c.args().text("key");
  if (!key) return fail(std::move(key.error()));
  auto name = c.args().text("name");
  if (!name) return fail(std::move(name.error()));
  // Locked after both arguments are read, so a refused argument does not take the connection.
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  const std::int64_t job = held->job;
  return plan_reply(*held->db, job, organize::rename_event(*held->db, job, *key, *name));
}

}  // namespace

void register_organize_commands(CommandTable& table) {
  table.add("organize_plan", Mode::sync, organize_plan);
  table.add("organize_set_layout", Mode::sync, organize_set_layout);
  table.add("organize_rename_event", Mode::sync, organize_rename_event);
}

}  // namespace pm::app
