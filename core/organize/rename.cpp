#include "core/organize/rename.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"
#include "core/db/connection.hpp"
#include "core/organize/event_names.hpp"
#include "core/organize/planner.hpp"

namespace pm::organize {
namespace {

Result<bool> apply_started(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM apply_runs WHERE job_id=?1)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](const db::Statement& r) { return r.int64(0) != 0; });
  if (!row) return fail(std::move(row.error()));
  return row->value_or(false);
}

bool char_starts_at(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The event folder a name gives: the start's year, then its day, a blank
// and the name made safe. A start too short to hold a day gives empty parts.
std::string folder_for(std::string_view start, std::string_view name) {
  std::string_view day, year;
  if (start.size() >= 10 && char_starts_at(start, 10)) {
    day = start.substr(0, 10);
    year = start.substr(0, 4);
  }
  return fmt::format("{}/{}", year, safe_folder_name(fmt::format("{} {}", day, name)));
}

}  // namespace

Result<OrganizePlan> rename_event(db::JobDatabase& db, std::int64_t job_id, std::string_view key,
                                  std::string_view name) {
  auto started = apply_started(db, job_id);
  if (!started) return fail(std::move(started.error()));
  if (*started) return fail(std::string(kRenameApplyStarted));

  auto plan = load_organize_plan(db, job_id);
  if (!plan) return fail(std::move(plan.error()));
  const auto event = std::find_if(plan->events.begin(), plan->events.end(),
                                  [&](const PlanEvent& e) { return e.key == key; });
  if (event == plan->events.end()) return fail(fmt::format("no event {}", key));

  // Cleaning keeps format characters, and a right-to-left override or a
  // zero-width space would make the folder read as another name.
  for (std::size_t pos = 0; pos < name.size();)
    if (text::is_format_char(text::next_code_point(name, pos))) return fail(std::string(kRenameFormatCharacters));
  const std::string cleaned = clean_event_name(name);
  if (text::trim_white_space(name).empty() || cleaned == "_") {
    auto st = db.prepare("DELETE FROM organize_renames WHERE job_id=?1 AND key=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id).bind_text(2, key);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return build_organize_plan(db, job_id);
  }

  // Folders compare as the library compares names: an event whose folder
  // differs only in letter case or composition would share the folder.
  const std::string folder = folder_for(event->start, cleaned);
  const std::string folder_key = name_fold_key(folder);
  for (const auto& other : plan->events)
    if (other.key != event->key && other.folder && name_fold_key(*other.folder) == folder_key)
      return fail(fmt::format("name_taken: another event already uses {}", folder));

  auto st = db.prepare("INSERT OR REPLACE INTO organize_renames(job_id, key, name) VALUES(?1, ?2, ?3)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, key).bind_text(3, cleaned);
  if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
  return build_organize_plan(db, job_id);
}

}  // namespace pm::organize
