/*
 * Turns the job's stored date proposals into JSON and writes the user's decisions on them back to
 * the database. A command that changes something reads its arguments, takes the connection through
 * lock_dates, checks what it was given, writes, and then goes through rebuild_after_change. The
 * JobDb it got stays in scope until it returns, so check, write and rebuild run under one hold of
 * the connection. Helpers called inside a command differ in who logs: lock_dates,
 * rebuild_after_change and after_decision hand back errors that are ready to answer, while
 * store_folder_suggestion hands back raw ones.
 */
#include "app/commands/dates.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "app/state.hpp"
#include "core/base/text.hpp"
#include "core/dates/date_time.hpp"
#include "core/organize/plan_store.hpp"
#include "core/repair/decisions.hpp"
#include "core/repair/effective.hpp"

namespace pm::app {
namespace {

// The plan's top folder for files without a date.
constexpr std::string_view kUndatedTop = "_NoDate";

// An absent value becomes JSON null, not a missing key, so the objects built below have the same
// keys whatever is stored.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

Json offset_json(const repair::ClockOffset& o) {
  Json j = Json::object();
  j["body_key"] = o.body_key;
  j["make"] = opt_text(o.make);
  j["model"] = opt_text(o.model);
  j["serial"] = opt_text(o.serial);
  j["offset_seconds"] = o.offset_seconds;
  j["support"] = o.support;
  j["files"] = o.files;
  j["status"] = o.status;
  return j;
}

// Shared by the summary and by date_folder, so a freshly proposed folder has the same shape as one
// listed later. A file suggestion and a folder suggestion differ only in which of the optional
// fields are null.
Json suggestion_json(const repair::DateSuggestion& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["file_id"] = opt_int(s.file_id);
  j["folder"] = opt_text(s.folder);
  j["year"] = s.year;
  j["month"] = opt_int(s.month);
  j["status"] = s.status;
  j["files"] = s.files;
  return j;
}

Json summary_json(const repair::DatesSummary& s) {
  // Starting from an array keeps an empty list as [] in the answer; a default Json would be null.
  Json offsets = Json::array();
  for (const auto& o : s.clock_offsets) offsets.push_back(offset_json(o));
  Json suggestions = Json::array();
  for (const auto& g : s.suggestions) suggestions.push_back(suggestion_json(g));
  Json j = Json::object();
  j["takeout_dates_repaired"] = s.takeout_dates_repaired;
  j["timezones_fixed"] = s.timezones_fixed;
  j["timezones_from_gps"] = s.timezones_from_gps;
  j["clock_offsets"] = std::move(offsets);
  j["undated"] = s.undated;
  j["suggestions"] = std::move(suggestions);
  j["scans_dated"] = s.scans_dated;
  j["enriched"] = s.enriched;
  return j;
}

// As lock_job_db, with the job's date tables ready to be changed.
Result<JobDb> lock_dates(Call& c) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  // The check runs after the lock is taken, and the same holder is then returned, so the caller
  // writes under the hold in which the check passed.
  if (auto open = repair::ensure_dates_open(*held->db, held->job); !open) return fail(log_io_error(open.error()));
  return held;
}

// After a stored change: the revision the organize plan's stamp reads and
// the effective dates rebuilt once.
Result<void> rebuild_after_change(db::JobDatabase& db, std::int64_t job_id) {
  // The revision goes up before the rebuild. If the rebuild then fails, the revision has already
  // moved, so a stamp taken from the old one no longer matches. No transaction spans the two
  // steps.
  if (auto bumped = repair::bump_dates_rev(db, job_id); !bumped) return fail(log_io_error(bumped.error()));
  if (auto rebuilt = repair::build_effective_dates(db, job_id); !rebuilt) return fail(log_io_error(rebuilt.error()));
  return {};
}

// The rebuild after a decision, and the summary of the dates it leaves.
Result<Json> after_decision(db::JobDatabase& db, std::int64_t job_id) {
  // This error was already logged in rebuild_after_change; logging it here would write it twice.
  if (auto rebuilt = rebuild_after_change(db, job_id); !rebuilt) return fail(std::move(rebuilt.error()));
  // The effective dates were rebuilt just above, so the summary is only read, where dates_summary
  // calls build_dates_summary.
  auto summary = repair::read_dates_summary(db, job_id);
  if (!summary) return fail(log_io_error(summary.error()));
  return summary_json(*summary);
}

// Takes the connection with lock_job_db, not lock_dates, so ensure_dates_open has no chance to
// refuse it.
Result<Json> dates_summary(Call& c) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  auto summary = repair::build_dates_summary(*held->db, held->job);
  if (!summary) return fail(log_io_error(summary.error()));
  return summary_json(*summary);
}

Result<Json> clock_offset_decide(Call& c) {
  // Arguments are read before the connection is taken, so a malformed call is answered without
  // waiting for the lock.
  auto body_key = c.args().text("bodyKey");
  if (!body_key) return fail(std::move(body_key.error()));
  auto accept = c.args().boolean("accept");
  if (!accept) return fail(std::move(accept.error()));
  auto held = lock_dates(c);
  if (!held) return fail(std::move(held.error()));
  auto& db = held->db;
  const std::int64_t job = held->job;
  // The old status is not looked at: an offset already accepted can be rejected later, and the
  // other way round.
  auto st = db->prepare("UPDATE clock_offsets SET status=?1, updated_at=?2 WHERE job_id=?3 AND body_key=?4");
  if (!st) return fail(log_io_error(st.error()));
  st->bind_text(1, *accept ? "accepted" : "rejected").bind(2, dates::now_unix()).bind(3, job).bind_text(4, *body_key);
  if (auto ran = st->run(); !ran) return fail(log_io_error(ran.error()));
  // SQLite counts the rows an UPDATE matched, even when the new values equal the old. Zero
  // therefore means the job has no such body key, and repeating a decision is not an error.
  if (st->changes() == 0) return fail(log_io_error(fmt::format("no clock offset for {}", *body_key)));
  return after_decision(*db, job);
}

// The date of a suggestion in the width of its columns; an empty month means that only the year is
// known.
struct StoredDate {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
};

Result<Json> date_suggestion_decide(Call& c) {
  auto id = c.args().text("id");
  if (!id) return fail(std::move(id.error()));
  auto accept = c.args().boolean("accept");
  if (!accept) return fail(std::move(accept.error()));
  auto year = c.args().opt_int32("year");
  if (!year) return fail(std::move(year.error()));
  auto month = c.args().opt_uint32("month");
  if (!month) return fail(std::move(month.error()));
  auto held = lock_dates(c);
  if (!held) return fail(std::move(held.error()));
  auto& db = held->db;
  const std::int64_t job = held->job;
  // The id carries a row number and whether it belongs to a folder. Both suggestion tables number
  // their own rows, so the number alone would not tell which one is meant.
  const auto parsed = repair::parse_suggestion_id(*id);
  if (!parsed) return fail(log_io_error(fmt::format("bad suggestion id {}", *id)));
  // Table names are fixed here, never taken from the id.
  const std::string_view table = parsed->folder ? "folder_date_suggestions" : "date_suggestions";

  // Declared outside the block so that the row read outlives the statement that read it.
  Result<std::optional<StoredDate>> stored;
  {
    // Finalized before the write: it holds no read open meanwhile.
    auto st = db->prepare(fmt::format("SELECT year, month FROM {} WHERE id=?1 AND job_id=?2", table));
    if (!st) return fail(log_io_error(st.error()));
    // Binding the job as well makes a row of another job count as not found.
    st->bind(1, parsed->row).bind(2, job);
    stored = st->query_one([](const db::Statement& r) { return StoredDate{r.int64(0), r.opt_int64(1)}; });
  }
  if (!stored) return fail(log_io_error(stored.error()));
  // The outer Result holds a failed query, the inner optional a query that found no row; each gets
  // its own answer.
  if (!*stored) return fail(log_io_error(fmt::format("no suggestion {}", *id)));

  // A year given brings its own month (none clears it); a month alone keeps
  // the stored year.
  StoredDate chosen = **stored;
  // With 1998-07 stored, year 2001 alone gives 2001 without a month, year 2001 and month 3 give
  // 2001-03, month 3 alone gives 1998-03, and neither leaves 1998-07.
  if (*year) {
    chosen = {**year, *month ? std::optional<std::int64_t>(**month) : std::nullopt};
  } else if (*month) {
    chosen.month = **month;
  }
  // A rejection is checked too: a stored date out of range never passes.
  if (auto ok = repair::check_suggested_date(chosen.year, chosen.month); !ok) return fail(log_io_error(ok.error()));

  auto st = db->prepare(
      fmt::format("UPDATE {} SET status=?1, year=?2, month=?3, decided_at=?4 WHERE id=?5 AND job_id=?6", table));
  if (!st) return fail(log_io_error(st.error()));
  // The chosen date is written with the status, so a corrected year or month replaces the stored
  // one, on a rejection too.
  st->bind_text(1, *accept ? "accepted" : "rejected")
      .bind(2, chosen.year)
      .bind_opt(3, chosen.month)
      .bind(4, dates::now_unix())
      .bind(5, parsed->row)
      .bind(6, job);
  if (auto ran = st->run(); !ran) return fail(log_io_error(ran.error()));
  return after_decision(*db, job);
}

// The folder as the plan writes it: no blanks around it, no final "/".
std::string_view normalise_folder(std::string_view raw) {
  // The result is a view into the caller's text, which must outlive it; date_folder keeps the
  // argument for its whole body. Blanks go first, or a trailing one would hide the slash: "
  // _NoDate/Trip// " becomes "_NoDate/Trip". A text of slashes alone becomes empty.
  std::string_view f = text::trim_white_space(raw);
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  return f;
}

// The folder's suggestion and its file list, replaced together or not at all.
Result<std::int64_t> store_folder_suggestion(db::JobDatabase& db, std::int64_t job_id, std::string_view folder,
                                             std::int32_t year, std::optional<std::uint32_t> month,
                                             const std::vector<std::int64_t>& files) {
  // Every return before the commit leaves the transaction uncommitted, so a failure halfway
  // through the file list does not store a suggestion with part of its files.
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  // Proposing the same folder again keeps its row and id but puts it back to pending with the new
  // date, even if it had been accepted or rejected.
  auto up = db.prepare(
      "INSERT INTO folder_date_suggestions(job_id, folder, year, month, status, created_at, decided_at) "
      "VALUES(?1, ?2, ?3, ?4, 'pending', ?5, NULL) ON CONFLICT(job_id, folder) DO UPDATE SET "
      "year=excluded.year, month=excluded.month, status='pending', created_at=excluded.created_at, decided_at=NULL");
  if (!up) return fail(std::move(up.error()));
  up->bind(1, job_id)
      .bind_text(2, folder)
      .bind(3, std::int64_t{year})
      .bind_opt(4, month ? std::optional<std::int64_t>(*month) : std::nullopt)
      .bind(5, dates::now_unix());
  if (auto ran = up->run(); !ran) return fail(std::move(ran.error()));
  // The id is looked up by folder because SQLite's last insert id is not set when the upsert takes
  // its update path.
  auto id = repair::find_folder_suggestion(db, job_id, folder);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return fail(fmt::format("no folder suggestion for {}", folder));
  // The id survives a repeated proposal, so the earlier list is still attached to it and has to go
  // before the new one is added.
  auto del = db.prepare("DELETE FROM folder_date_files WHERE suggestion_id=?1");
  if (!del) return fail(std::move(del.error()));
  del->bind(1, **id);
  if (auto ran = del->run(); !ran) return fail(std::move(ran.error()));
  auto ins = db.prepare("INSERT INTO folder_date_files(suggestion_id, file_id) VALUES(?1, ?2)");
  if (!ins) return fail(std::move(ins.error()));
  for (const std::int64_t file : files) {
    // A statement that has run must be reset before it can be bound again; on the first pass this
    // changes nothing.
    ins->reset();
    ins->bind(1, **id).bind(2, file);
    if (auto ran = ins->run(); !ran) return fail(std::move(ran.error()));
  }
  if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
  return **id;
}

Result<Json> date_folder(Call& c) {
  auto raw = c.args().text("folder");
  if (!raw) return fail(std::move(raw.error()));
  auto year = c.args().int32("year");
  if (!year) return fail(std::move(year.error()));
  auto month = c.args().opt_uint32("month");
  if (!month) return fail(std::move(month.error()));
  auto held = lock_dates(c);
  if (!held) return fail(std::move(held.error()));
  auto& db = held->db;
  const std::int64_t job = held->job;
  // Checked before anything is written, with the same rule that date_suggestion_decide applies
  // later.
  if (auto ok = repair::check_suggested_date(*year, *month ? std::optional<std::int64_t>(**month) : std::nullopt); !ok)
    return fail(log_io_error(ok.error()));
  // Normalised before the prefix test and the store: a leading blank would fail the test, and a
  // final slash would make a second row for the same folder.
  const std::string_view folder = normalise_folder(*raw);
  if (!folder.starts_with(kUndatedTop)) return fail(log_io_error(fmt::format("not an undated folder: {}", folder)));
  // The files are listed now and stored with the suggestion. An empty list is refused before the
  // store, so no suggestion without files is written here.
  auto files = organize::undated_media_in(*db, job, folder);
  if (!files) return fail(log_io_error(files.error()));
  if (files->empty()) return fail(log_io_error(fmt::format("no undated photos in {}", folder)));
  auto id = store_folder_suggestion(*db, job, folder, *year, *month, *files);
  if (!id) return fail(log_io_error(id.error()));
  if (auto rebuilt = rebuild_after_change(*db, job); !rebuilt) return fail(std::move(rebuilt.error()));
  // Built from the values just stored, without reading the row back. The id is "f:" and the row
  // number, so row 12 answers "f:12"; file_id is empty because the suggestion covers a folder.
  return suggestion_json(repair::DateSuggestion{fmt::format("f:{}", *id), "folder", std::nullopt, std::string(folder),
                                                *year, *month ? std::optional<std::int64_t>(**month) : std::nullopt,
                                                "pending", static_cast<std::int64_t>(files->size())});
}

}  // namespace

void register_date_commands(CommandTable& table) {
  table.add("dates_summary", Mode::async, dates_summary);
  table.add("clock_offset_decide", Mode::async, clock_offset_decide);
  table.add("date_suggestion_decide", Mode::async, date_suggestion_decide);
  table.add("date_folder", Mode::async, date_folder);
}

}  // namespace pm::app
