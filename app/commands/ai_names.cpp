/*
 * Answers the commands behind AI folder names, each taking the app state from its call and
 * replying with JSON. The status and on/off commands share probe, which reads the settings under
 * the database lock and then finds and runs the client without it. ai_names_decide renames the
 * event first when a name was chosen, then records the decision, and replies with the whole list
 * as ai_names_suggestions does. Running and cancelling are passed on to the naming job.
 */
#include "app/commands/ai_names.hpp"

#include <fmt/format.h>

#include "app/jobs/ai_names_job.hpp"
#include "app/state.hpp"
#include "core/ai_names/runner.hpp"
#include "core/base/text.hpp"
#include "core/db/accessors.hpp"
#include "core/organize/rename.hpp"
#include "platform/linux/process.hpp"

namespace pm::app {
namespace {

bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '+';
}

// What "--version" says, or none for any failure of the run.
std::optional<std::string> client_version(const std::filesystem::path& client) {
  // The client runs in a new temporary directory under the scratch home. That directory is removed
  // before the result is looked at, so a failed run is cleaned up like a good one.
  auto home = ai_names::open_ai_scratch_home(ai_names::ai_scratch_home_path());
  if (!home) return std::nullopt;
  auto dir = ai_names::fresh_temp_dir(*home);
  if (!dir) return std::nullopt;
  const std::string args[] = {"--version"};
  auto out = ai_names::spawn_ai_client(platform::posix_process_launcher(), client, args, dir->path(), "",
                                       kAiVersionTimeout, nullptr);
  (void)dir->remove();
  // A client that could not be run and one that ended without success are treated alike, so output
  // from a failed run is not read as a version.
  if (!out || !out->success) return std::nullopt;
  return ai_version_token(text::lossy_utf8(out->stdout_bytes));
}

Result<AiNamesStatus> probe(AppState& s) {
  AiNamesStatus status;
  std::optional<std::string> configured;
  {
    // The connection is held only inside this block. Running the client within it would block
    // other database commands for up to kAiVersionTimeout.
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    auto enabled = db::get_setting(**db, s.job_id, db::kSettingAiNamesEnabled);
    if (!enabled) return fail(log_io_error(enabled.error()));
    // Only the stored text "1" means on; any other content reads as off.
    status.enabled = *enabled == "1";
    auto path = db::get_setting(**db, s.job_id, db::kSettingAiNamesCliPath);
    if (!path) return fail(log_io_error(path.error()));
    configured = configured_client_path(*path);
  }
  auto found = ai_names::locate_ai_client(configured, ai_client_search());
  // Not finding a client is a normal answer: enabled is already filled in and the other fields
  // keep their defaults.
  if (!found) return status;
  status.cli_found = true;
  status.cli_path = text::lossy_utf8(found->string());
  // May be empty although cli_found is true, when the client exists but gives no usable version.
  status.version = client_version(*found);
  return status;
}

Result<Json> suggestions_reply(db::JobDatabase& db, std::int64_t job_id) {
  auto rows = ai_names::load_ai_suggestions(db, job_id);
  if (!rows) return fail(log_io_error(rows.error()));
  // Starts as an array, so a job without suggestions answers [] and not null.
  Json list = Json::array();
  for (const auto& r : *rows) list.push_back(name_suggestion_json(r));
  return list;
}

Result<Json> ai_names_status(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto status = probe(**s);
  if (!status) return fail(std::move(status.error()));
  return ai_names_status_json(*status);
}

Result<Json> ai_names_set_enabled(Call& c) {
  auto enabled = c.args().boolean("enabled");
  if (!enabled) return fail(std::move(enabled.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  {
    // This block must end before probe is called, because probe asks for the same lock. The reply
    // then shows the setting as read back from the database.
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    auto put = db::put_setting(**db, (*s)->job_id, db::kSettingAiNamesEnabled, *enabled ? "1" : "0");
    if (!put) return fail(log_io_error(put.error()));
  }
  auto status = probe(**s);
  if (!status) return fail(std::move(status.error()));
  return ai_names_status_json(*status);
}

Result<Json> ai_names_suggestions(Call& c) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  return suggestions_reply(*held->db, held->job);
}

Result<Json> ai_names_decide(Call& c) {
  // All arguments are checked before the state and the lock are taken. A name sent with "accept"
  // or "reject" has no effect.
  auto key = c.args().text("eventKey");
  if (!key) return fail(std::move(key.error()));
  auto action = c.args().word("action", {"accept", "edit", "reject"});
  if (!action) return fail(std::move(action.error()));
  auto name = c.args().opt_text("name");
  if (!name) return fail(std::move(name.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Held until the function returns, so the lookup, rename, update and reply list happen under one
  // lock.
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  const std::int64_t job = (*s)->job_id;

  Result<std::optional<std::string>> suggested;
  {
    auto st = (*db)->prepare("SELECT name FROM ai_name_suggestions WHERE job_id=?1 AND key=?2");
    if (!st) return fail(log_io_error(st.error()));
    st->bind(1, job).bind_text(2, *key);
    // Copied into a string because SQLite's column text is only valid while the statement stays on
    // that row.
    suggested = st->query_one([](const db::Statement& r) { return std::string(r.text(0)); });
  }
  if (!suggested) return fail(log_io_error(suggested.error()));
  // A missing row has to be caught here: the UPDATE below would match nothing and still succeed.
  if (!*suggested) return fail(log_io_error(fmt::format("no suggestion for event {}", *key)));

  std::string status;
  // Stays empty for a rejection, which is what skips the rename below.
  std::optional<std::string> new_name;
  if (*action == "accept") {
    status = "accepted";
    new_name = **suggested;
  } else if (*action == "edit") {
    // "  Rome trip " becomes "Rome trip". A missing name and one made only of white space both end
    // up empty and are refused.
    const std::string_view given = *name ? text::trim_white_space(**name) : std::string_view();
    if (given.empty()) return fail(log_io_error(kEditNeedsName));
    status = "edited";
    new_name = std::string(given);
  } else {
    status = "rejected";
  }

  std::optional<std::string> final_name;
  if (new_name) {
    // Renaming comes before the status update, so a rename that fails leaves the suggestion's
    // status as it was.
    auto renamed = organize::rename_event(**db, job, *key, *new_name);
    if (!renamed) return fail(log_io_error(renamed.error()));
    // The name is read back from the table instead of reusing new_name, so final_name records what
    // the plan really holds.
    Result<std::optional<std::string>> stored;
    {
      auto st = (*db)->prepare("SELECT name FROM organize_renames WHERE job_id=?1 AND key=?2");
      if (!st) return fail(log_io_error(st.error()));
      st->bind(1, job).bind_text(2, *key);
      stored = st->query_one([](const db::Statement& r) { return std::string(r.text(0)); });
    }
    if (!stored) return fail(log_io_error(stored.error()));
    final_name = std::move(*stored);
  }
  {
    // A rejection stores NULL as final_name. Deciding the same event again overwrites the status,
    // the name and the time.
    auto st = (*db)->prepare(
        "UPDATE ai_name_suggestions SET status=?1, final_name=?2, decided_at=strftime('%s','now') "
        "WHERE job_id=?3 AND key=?4");
    if (!st) return fail(log_io_error(st.error()));
    st->bind_text(1, status).bind_opt_text(2, final_name).bind(3, job).bind_text(4, *key);
    if (auto ran = st->run(); !ran) return fail(log_io_error(ran.error()));
  }
  return suggestions_reply(**db, job);
}

}  // namespace

std::optional<std::string> ai_version_token(std::string_view output) {
  std::size_t pos = 0;
  // end starts at the full length, so a token with no white space after it is kept whole. For "
  // 1.2.3 (beta)" start becomes 2 and end 7, which gives "1.2.3".
  std::size_t start = std::string_view::npos, end = output.size();
  while (pos < output.size()) {
    // next_code_point moves pos past the character, so its first byte is remembered here. Stepping
    // by code point lets white space of several bytes end the token too.
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(output, pos);
    if (text::is_white_space(cp)) {
      if (start != std::string_view::npos) {
        end = at;
        break;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view token = output.substr(start, end - start);
  // A token that is too long is refused, not cut: 40 bytes pass and 41 give none.
  if (token.size() > kAiVersionMaxBytes) return std::nullopt;
  for (char ch : token)
    if (!version_char(ch)) return std::nullopt;
  return std::string(token);
}

// Every key is written even when its value is absent, as null, so the page can tell "no version"
// from a missing field.
Json ai_names_status_json(const AiNamesStatus& st) {
  Json j = Json::object();
  j["enabled"] = st.enabled;
  j["cli_found"] = st.cli_found;
  j["cli_path"] = st.cli_path ? Json(*st.cli_path) : Json(nullptr);
  j["version"] = st.version ? Json(*st.version) : Json(nullptr);
  return j;
}

Json name_suggestion_json(const ai_names::AiSuggestionRow& r) {
  Json j = Json::object();
  j["event_key"] = r.key;
  j["what"] = r.what;
  j["name"] = r.name;
  j["folder"] = r.folder;
  j["status"] = r.status;
  j["final_name"] = r.final_name ? Json(*r.final_name) : Json(nullptr);
  j["start"] = r.start;
  j["place"] = r.place ? Json(*r.place) : Json(nullptr);
  return j;
}

// ai_names_run replies null once start_ai_names has succeeded, without waiting here for any names.
// The status commands are async because their probe may wait for the client.
void register_ai_names_commands(CommandTable& table) {
  table.add("ai_names_run", Mode::sync, [](Call& c) -> Result<Json> {
    auto s = c.state();
    if (!s) return fail(std::move(s.error()));
    auto started = start_ai_names(c.app(), **s);
    if (!started) return fail(std::move(started.error()));
    return Json(nullptr);
  });
  table.add("ai_names_cancel", Mode::sync, [](Call& c) -> Result<Json> {
    auto s = c.state();
    if (!s) return fail(std::move(s.error()));
    return Json(cancel_ai_names(**s));
  });
  table.add("ai_names_status", Mode::async, ai_names_status);
  table.add("ai_names_set_enabled", Mode::async, ai_names_set_enabled);
  table.add("ai_names_suggestions", Mode::async, ai_names_suggestions);
  table.add("ai_names_decide", Mode::async, ai_names_decide);
}

}  // namespace pm::app
