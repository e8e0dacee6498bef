/*
 * Builds folder suggestions from an answer's text plus the event's place and start date, and keeps
 * them in ai_name_suggestions. Storing derives the name first and then the folder from that name,
 * so both columns of a row agree. The rule that decided rows stay fixed sits in the upsert's SQL,
 * not in C++ checks. Loading joins the rows back to organize_events for the current start date and
 * place, and both readers stop at the first row that fails to read, returning its error instead of
 * a partial list.
 */
#include "core/ai_names/suggestions.hpp"

#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"
#include "core/dates/names.hpp"

namespace pm::ai_names {
namespace {

// The WHERE belongs to DO UPDATE: on a conflict with a decided row the statement changes nothing
// and still succeeds, so the caller gets no error. Without it a later run would overwrite the name
// the person decided on.
constexpr std::string_view kStoreSuggestion =
    "INSERT INTO ai_name_suggestions(job_id, key, what, name, folder, sheet_hash, status, created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,'pending',strftime('%s','now'))\n"
    "ON CONFLICT(job_id, key) DO UPDATE SET what=excluded.what, name=excluded.name, folder=excluded.folder, "
    "sheet_hash=excluded.sheet_hash, created_at=excluded.created_at\n"
    "WHERE ai_name_suggestions.status='pending'";

// The LEFT JOIN keeps suggestions whose event is gone. `e.id IS NULL` is 0 for present events and
// 1 for missing ones, which puts the missing ones last, and coalesce turns their NULL date into
// text that strict_text can read.
constexpr std::string_view kLoadSuggestions =
    "SELECT s.key, s.what, s.name, s.folder, s.status, s.final_name, coalesce(e.start_date,''), e.place\n"
    "FROM ai_name_suggestions s LEFT JOIN organize_events e ON e.job_id=s.job_id AND e.key=s.key\n"
    "WHERE s.job_id=?1 ORDER BY e.id IS NULL, e.id, s.key";

constexpr std::string_view kDecidedKeys =
    "SELECT key FROM ai_name_suggestions WHERE job_id=?1 AND status<>'pending'";

// UTF-8 continuation bytes have the form 10xxxxxx, so masking the top two bits leaves 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view event_date(std::string_view start) {
  if (start.size() < 10) return {};
  // A continuation byte at index 10 belongs to a character begun within the first ten bytes.
  if (start.size() > 10 && is_continuation(start[10])) return {};
  return start.substr(0, 10);
}

std::string event_label(const organize::PlanEvent& event) {
  std::string label(event_date(event.start));
  if (event.place) {
    label += ' ';
    label += *event.place;
  }
  return label;
}

std::string suggested_name(std::string_view what, const std::optional<std::string>& place) {
  std::string name(what);
  if (place) {
    std::string_view part = *place;
    // Without a comma, find gives npos and substr keeps the whole place; "Paris, France" gives
    // "Paris".
    part = part.substr(0, part.find(','));
    part = text::trim_white_space(part);
    if (!part.empty() && text::to_lower(what).find(text::to_lower(part)) == std::string::npos) {
      name += ' ';
      name += part;
    }
  }
  return organize::safe_folder_name(dates::safe_file_name(name));
}

std::string suggested_folder(std::string_view start, std::string_view name) {
  const std::string_view date = event_date(start);
  std::string folder(date.substr(0, date.empty() ? 0 : 4));
  folder += '/';
  std::string last(date);
  last += ' ';
  last += name;
  // Only the last component is made safe here, so the '/' after the year stays a separator:
  // "2024-05-01" and "Picnic" give "2024/2024-05-01 Picnic".
  folder += organize::safe_folder_name(last);
  return folder;
}

Result<void> store_ai_suggestion(db::JobDatabase& db, std::int64_t job_id, const organize::PlanEvent& event,
                                 std::string_view what, std::string_view sheet_hash) {
  const std::string name = suggested_name(what, event.place);
  const std::string folder = suggested_folder(event.start, name);
  auto st = db.cached(kStoreSuggestion);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, event.key).bind_text(3, what).bind_text(4, name).bind_text(5, folder).bind_text(
      6, sheet_hash);
  return st->run();
}

Result<std::vector<AiSuggestionRow>> load_ai_suggestions(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(kLoadSuggestions);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<AiSuggestionRow> rows;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    AiSuggestionRow row;
    // Must follow the order of the first five columns in kLoadSuggestions.
    std::string* texts[] = {&row.key, &row.what, &row.name, &row.folder, &row.status};
    for (int col = 0; col < 5; ++col) {
      auto t = r.strict_text(col);
      if (!t) return fail(std::move(t.error()));
      *texts[col] = std::move(*t);
    }
    auto final_name = r.strict_opt_text_view(5);
    if (!final_name) return fail(std::move(final_name.error()));
    // The outer check was for a failed read; this one is for NULL, which leaves final_name unset.
    if (*final_name) row.final_name = std::string(**final_name);
    auto start = r.strict_text(6);
    if (!start) return fail(std::move(start.error()));
    row.start = std::move(*start);
    auto place = r.strict_opt_text_view(7);
    if (!place) return fail(std::move(place.error()));
    if (*place) row.place = std::string(**place);
    rows.push_back(std::move(row));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return rows;
}

Result<std::vector<std::string>> decided_ai_keys(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(kDecidedKeys);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<std::string> keys;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto key = r.strict_text(0);
    if (!key) return fail(std::move(key.error()));
    keys.push_back(std::move(*key));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return keys;
}

}  // namespace pm::ai_names
