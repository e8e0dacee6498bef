/*
 * Starts, stops and polls the comparison job, and reads back what it stored: the merge plan of one
 * kept file and the group counts per class. Each handler takes the app state from its call and
 * holds the database only inside a block, which ends before a job is started or a reply is
 * assembled from the counts. The helpers work on a connection they are given and return plain
 * errors, which the handlers log. merge_plan and analysis_counts answer null, not an error, when
 * there is nothing to show.
 */
#include "app/commands/analysis.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/jobs/analysis.hpp"
#include "core/analysis/class.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/summary.hpp"
#include "core/base/text.hpp"
#include "core/scan/entry.hpp"
#include "core/scan/summary.hpp"

namespace pm::app {
namespace {

Result<Json> start_analysis(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& st = **s;
  {
    auto db = lock_db(st);
    if (!db) return fail(std::move(db.error()));
    auto totals = scan::summarize_scan(**db, st.job_id);
    if (!totals) return fail(log_io_error(totals.error()));
    // Tested before the slots: with nothing scanned there is nothing to
    // compare, whatever runs.
    if (totals->files == 0) return fail(std::string(kAnalysisNoScan));
  }
  // The connection is released before the start takes the slots.
  auto started = start_analysis_job(c.app(), st);
  // Errors from the start are passed on unchanged. The null reply means the job was started;
  // analysis_running tells whether it is still going.
  if (!started) return fail(std::move(started.error()));
  return Json();
}

// This only asks the job to stop, so analysis_running may still answer true for a while
// afterwards.
Result<Json> cancel_analysis(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // The flag is set outside the slot's lock; the job empties its slot.
  return Json(request_stop((*s)->analysis));
}

Result<Json> analysis_running(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return Json(is_analysis_running(**s));
}

// --- merge_plan

constexpr std::string_view kPlanRowsSql =
    "SELECT m.field, m.value, m.source_file_id, m.source, s.path, f.rel_path, f.zip_entry\n"
    "             FROM merge_plan m JOIN files f ON f.id=m.source_file_id JOIN sources s ON s.id=f.source_id\n"
    "             WHERE m.job_id=?1 AND m.keeper_file_id=?2 ORDER BY m.id";
// EXISTS yields one row holding 0 or 1. It tells a file that keeps an automatic group but has
// nothing to merge from a file that has no plan at all.
constexpr std::string_view kAutoKeeperSql =
    "SELECT EXISTS(SELECT 1 FROM analysis_groups WHERE job_id=?1 AND keeper_file_id=?2 AND auto=1)";

// Filled row by row by read_plan_row. Fields without a row stay null and the lists stay empty
// arrays, so the reply has the same keys whatever was found.
struct MergePlanReply {
  Json date, gps, caption, title;  // null until a row fills them
  Json albums = Json::array();
  Json keywords = Json::array();
  std::uint64_t rows = 0;  // every row read, skipped or not
};

// A file's display path from its row's parts, formed as file_display_path
// forms it.
std::string display_path(std::string_view root, std::string_view rel, std::string_view entry) {
  // An entry inside an archive follows a "!": a path ending in a.zip with the entry 2020/x.jpg
  // ends in a.zip!2020/x.jpg. An empty entry leaves the path as it is.
  std::string out = text::lossy_utf8(scan::join_source_path(root, rel));
  if (!entry.empty()) {
    out += '!';
    out += text::lossy_utf8(entry);
  }
  return out;
}

// Column numbers 0 to 6 follow the SELECT list of kPlanRowsSql, so the two must change together.
// The reads are strict: a column that cannot be read as its expected type fails the whole plan.
// The views belong to the current row and are copied into JSON before the function returns.
Result<void> read_plan_row(const db::Statement& r, MergePlanReply& plan) {
  auto field = r.strict_text_view(0);
  if (!field) return fail(std::move(field.error()));
  auto value = r.strict_text_view(1);
  if (!value) return fail(std::move(value.error()));
  auto source_file = r.strict_int64(2);
  if (!source_file) return fail(std::move(source_file.error()));
  auto source = r.strict_text_view(3);
  if (!source) return fail(std::move(source.error()));
  auto root = r.strict_text_view(4);
  if (!root) return fail(std::move(root.error()));
  auto rel = r.strict_text_view(5);
  if (!rel) return fail(std::move(rel.error()));
  auto entry = r.strict_text_view(6);
  if (!entry) return fail(std::move(entry.error()));
  ++plan.rows;

  // The value column holds JSON text. Text that does not parse becomes a null value, but the row
  // still counts and still names its source file.
  auto parsed = parse_json(*value);
  Json sourced = Json::object();
  sourced["value"] = parsed ? std::move(*parsed) : Json();
  sourced["source_file_id"] = *source_file;
  sourced["source_path"] = display_path(*root, *rel, *entry);
  sourced["source"] = text::lossy_utf8(*source);
  // A later row of a single-valued field replaces the earlier one; a field
  // word this reader does not know fills nothing.
  if (*field == "date") {
    // Rows arrive in ascending merge_plan id, so with "date" rows 4 and 9 the reply keeps row 9.
    plan.date = std::move(sourced);
  } else if (*field == "gps") {
    plan.gps = std::move(sourced);
  } else if (*field == "caption") {
    plan.caption = std::move(sourced);
  } else if (*field == "title") {
    plan.title = std::move(sourced);
  } else if (*field == "album") {
    plan.albums.push_back(std::move(sourced));
  } else if (*field == "keyword") {
    plan.keywords.push_back(std::move(sourced));
  }
  return {};
}

// Null when the file has no plan row and keeps no automatic group.
Result<Json> read_merge_plan(db::JobDatabase& db, std::int64_t job_id, std::int64_t keeper) {
  MergePlanReply plan;
  auto rows = db.prepare(kPlanRowsSql);
  if (!rows) return fail(std::move(rows.error()));
  rows->bind(1, job_id).bind(2, keeper);
  auto walked = rows->for_each_row([&](const db::Statement& r) { return read_plan_row(r, plan); });
  if (!walked) return fail(std::move(walked.error()));

  auto auto_keeper = db.prepare(kAutoKeeperSql);
  if (!auto_keeper) return fail(std::move(auto_keeper.error()));
  auto_keeper->bind(1, job_id).bind(2, keeper);
  auto keeps = auto_keeper->query_one([](const db::Statement& r) { return r.int64(0) != 0; });
  if (!keeps) return fail(std::move(keeps.error()));
  // The outer value says whether a row came back and the inner one what it held; both must be
  // true.
  const bool keeps_auto_group = *keeps && **keeps;
  // No rows and no automatic group give null. No rows but an automatic group give an object with
  // null fields and empty lists. Rows with only unknown field words give that object too, since
  // they were counted.
  if (plan.rows == 0 && !keeps_auto_group) return Json();

  // Looked up only now, so a file without a plan costs no path query.
  auto keeper_path = analysis::file_display_path(db, keeper);
  if (!keeper_path) return fail(std::move(keeper_path.error()));
  Json out = Json::object();
  out["keeper_file_id"] = keeper;
  out["keeper_path"] = std::move(*keeper_path);
  out["date"] = std::move(plan.date);
  out["gps"] = std::move(plan.gps);
  out["caption"] = std::move(plan.caption);
  out["title"] = std::move(plan.title);
  out["albums"] = std::move(plan.albums);
  out["keywords"] = std::move(plan.keywords);
  return out;
}

Result<Json> merge_plan(Call& c) {
  auto keeper = c.args().int64("keeperFileId");
  if (!keeper) return fail(std::move(keeper.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Declared outside the block so that the result outlives the lock and an error is logged after
  // the connection is released.
  Result<Json> plan = Json();
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    plan = read_merge_plan(**db, (*s)->job_id, *keeper);
  }
  if (!plan) return fail(log_io_error(plan.error()));
  return plan;
}

// --- analysis_counts

// The stored summary, or none when there is none that reads.
std::optional<analysis::AnalysisSummary> stored_summary(db::JobDatabase& db, std::int64_t job_id) {
  // Each failure from here on, whether in the query, the column type or the parsing, gives none,
  // which analysis_counts turns into a null reply instead of an error.
  auto st = db.prepare("SELECT summary FROM analysis_runs WHERE job_id=?1");
  if (!st) return std::nullopt;
  st->bind(1, job_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->strict_text_view(0);
  if (!text) return std::nullopt;
  auto summary = analysis::read_analysis_summary(*text);
  if (!summary) return std::nullopt;
  return std::move(*summary);
}

// A negative count is an error here and is not clamped: -1 in column 2 gives "Integer -1 out of
// range at index 2".
Result<std::uint64_t> count_column(const db::Statement& r, int col) {
  auto v = r.strict_int64(col);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0) return fail(fmt::format("Integer {} out of range at index {}", *v, col));
  return static_cast<std::uint64_t>(*v);
}

Result<std::array<analysis::ClassCount, kAnalysisClassCount>> class_totals(db::JobDatabase& db,
                                                                          std::int64_t job_id) {
  // Starts with an entry for each class, because GROUP BY returns no row for a class without
  // groups. Those classes keep their starting counts.
  auto totals = analysis::empty_class_counts();
  auto st = db.prepare(
      "SELECT class, count(*), sum(files), sum(bytes) FROM analysis_groups WHERE job_id=?1 GROUP BY class");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    // Only the seven words count; any other class text is left out.
    const auto cls = r.column_type(0) == SQLITE_TEXT ? parse_analysis_class(r.text(0)) : std::nullopt;
    // An empty success skips this row without ending the walk or reporting an error.
    if (!cls) return {};
    // The class value is used as the index and cls itself is not written, so empty_class_counts
    // must hold its entries in the enum's order.
    auto& t = totals[static_cast<std::size_t>(*cls)];
    auto groups = count_column(r, 1);
    if (!groups) return fail(std::move(groups.error()));
    auto files = count_column(r, 2);
    if (!files) return fail(std::move(files.error()));
    auto bytes = count_column(r, 3);
    if (!bytes) return fail(std::move(bytes.error()));
    t.groups = *groups;
    t.files = *files;
    t.bytes = *bytes;
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return totals;
}

Result<Json> analysis_counts(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  const std::int64_t job_id = (*s)->job_id;
  std::optional<analysis::AnalysisSummary> summary;
  std::array<analysis::ClassCount, kAnalysisClassCount> totals{};
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    // No finished comparison, or a record that does not read: no counts.
    summary = stored_summary(**db, job_id);
    // Returns before the ledger and the groups are read, so without a finished comparison those
    // queries do not run.
    if (!summary) return Json();
    // The ledger changes after the comparison (later scans, the library
    // build): the stored flag is brought up to date.
    auto report = scan::build_ledger_report(**db, job_id);
    if (!report) return fail(log_io_error(report.error()));
    summary->ledger_complete = scan::ledger_is_complete(*report);
    auto counted = class_totals(**db, job_id);
    if (!counted) return fail(log_io_error(counted.error()));
    totals = *counted;
  }
  Json classes = Json::array();
  // Goes through the whole array, so classes without groups appear in the reply too, in array
  // order.
  for (const auto& t : totals) {
    Json entry = Json::object();
    entry["class"] = analysis_class_word(t.cls);
    entry["auto"] = is_automatic(t.cls);
    entry["groups"] = t.groups;
    entry["files"] = t.files;
    entry["bytes"] = t.bytes;
    classes.push_back(std::move(entry));
  }
  // The summary is written with its own writer and parsed again, so the reply has the writer's
  // keys and no second list of fields has to be kept in step here.
  auto written = parse_json(analysis::write_analysis_summary(*summary));
  if (!written) return fail(log_io_error(written.error()));
  Json out = Json::object();
  out["classes"] = std::move(classes);
  out["summary"] = std::move(*written);
  return out;
}

}  // namespace

// All five run as sync commands: start_analysis leaves the comparison to the job, and the others
// only set a flag or read stored state.
void register_analysis_commands(CommandTable& table) {
  table.add("start_analysis", Mode::sync, start_analysis);
  table.add("cancel_analysis", Mode::sync, cancel_analysis);
  table.add("analysis_running", Mode::sync, analysis_running);
  table.add("merge_plan", Mode::sync, merge_plan);
  table.add("analysis_counts", Mode::sync, analysis_counts);
}

}  // namespace pm::app
