/*
 * Each command body checks its arguments, takes the state or the connection, runs its queries and
 * turns rows into JSON. Two paths build pages: the ranked one sorts and cuts in memory, then adds
 * risk, decisions and file facts, while the id-ordered one lets SQL do the paging; both end in the
 * same member loader and group_json. Saving tests a decision against its stored group before
 * writing it. The class-wide preview and the class-wide insert select undecided groups by the same
 * conditions, so they must change together. Helpers return database errors unlogged and the
 * command bodies log them.
 */
#include "app/commands/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/records.hpp"
#include "app/state.hpp"
#include "core/base/text.hpp"
#include "core/dates/date_time.hpp"
#include "core/review/decisions.hpp"
#include "core/review/groups.hpp"
#include "core/sources/source.hpp"

namespace pm::app {
namespace {

// review::read_group_row reads both this row and the one in analysis_groups_page, so the two
// column lists must keep the same columns in the same order.
constexpr const char* kGroupRowQuery =
    "SELECT id, keeper_file_id, keeper_reason, auto, files, bytes, class FROM analysis_groups WHERE job_id=?1 AND "
    "id=?2";

// The undecided groups of one class (?1 the job, ?2 the class word), shared
// by class_rule's four statements.
constexpr std::string_view kUndecided =
    "FROM analysis_groups g WHERE g.job_id=?1 AND g.class=?2 AND g.auto=0\n"
    "                     AND NOT EXISTS(SELECT 1 FROM review_decisions d WHERE d.job_id=g.job_id AND "
    "d.group_id=g.id)";

// An absent value becomes an empty Json value, so the key still appears in the reply.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }
// JSON has no form for NaN or infinity, so both are answered like an absent number.
Json opt_real(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(); }
// Clamps before the cast: a stored -1 answers 0, where a bare cast would give
// 18446744073709551615.
std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Paths are bytes and the reply is text, so the conversion may lose bytes. A caller must refer to
// a file by file_id, not by the path it reads here.
Json member_json(const review::ReviewMember& m, bool full) {
  Json j = Json::object();
  j["file_id"] = m.file_id;
  j["asset_id"] = opt_int(m.asset_id);
  j["asset_kind"] = opt_text(m.asset_kind);
  j["path"] = text::lossy_utf8(m.path);
  j["source_kind"] = m.source_kind;
  j["size"] = unsigned_of(m.size);
  j["width"] = m.width ? Json(*m.width) : Json();
  j["height"] = m.height ? Json(*m.height) : Json();
  j["date"] = opt_text(m.date);
  j["date_source"] = opt_text(m.date_source);
  j["flags"] = m.flags;
  j["is_keeper"] = m.is_keeper;
  j["keeper_reason"] = opt_text(m.keeper_reason);
  put_verdict_field(j, m.verdict);
  j["tile_max"] = opt_real(m.tile_max);
  j["mean_diff"] = opt_real(m.mean_diff);
  j["detail"] = opt_text(m.detail);
  j["outcome"] = opt_text(m.outcome);
  Json files = Json::array();
  for (const auto& p : m.asset_files) files.push_back(text::lossy_utf8(p));
  j["asset_files"] = std::move(files);
  // These fields hold real values only after fill_member_extras has run, so the short form leaves
  // them out instead of answering their defaults.
  if (full) {
    j["source_label"] = m.source_label;
    j["camera"] = opt_text(m.camera);
    j["has_gps"] = m.has_gps;
  }
  return j;
}

// The short form without `risk`; the full form with it.
Json group_json(const review::ReviewGroup& g, const review::GroupRisk* risk, const Decision* decision) {
  Json j = Json::object();
  j["id"] = g.row.id;
  j["class"] = class_word_json(g.cls);
  j["auto"] = g.row.automatic;
  j["keeper_file_id"] = opt_int(g.row.keeper_file_id);
  j["keeper_reason"] = opt_text(g.row.keeper_reason);
  j["files"] = unsigned_of(g.row.files);
  j["bytes"] = unsigned_of(g.row.bytes);
  Json members = Json::array();
  for (const auto& m : g.members) members.push_back(member_json(m, risk != nullptr));
  j["members"] = std::move(members);
  // The risk pointer is the switch between the two forms. A decision passed without a risk is
  // ignored; a risk without a decision still writes the `decision` key, with an empty value.
  if (risk) {
    j["risk"] = std::isfinite(risk->risk) ? Json(risk->risk) : Json();
    j["risk_reasons"] = risk->reasons;
    j["decision"] = decision ? decision_json(*decision) : Json();
  }
  return j;
}

// The per-member facts only review_groups answers.
Result<void> fill_member_extras(db::JobDatabase& db, std::int64_t job_id, std::vector<review::ReviewGroup>& groups) {
  // The labels are read once for the whole job, and one prepared statement serves every member;
  // the groups are filled in place.
  auto labels = source_labels(db, job_id);
  if (!labels) return fail(std::move(labels.error()));
  auto st = db.prepare("SELECT source_id, make, model, gps_lat FROM files WHERE id=?1");
  if (!st) return fail(std::move(st.error()));
  for (auto& g : groups) {
    for (auto& m : g.members) {
      // The statement is shared by all members, so it goes back to its start before the next id is
      // bound.
      st->reset();
      st->bind(1, m.file_id);
      auto row = st->query_one([&](const db::Statement& r) -> Result<void> {
        auto source = r.strict_int64(0);
        if (!source) return fail(std::move(source.error()));
        // The make and model views point into the current row, so the camera label is built from
        // them inside this callback, while the row still stands.
        auto make = r.strict_opt_text_view(1);
        if (!make) return fail(std::move(make.error()));
        auto model = r.strict_opt_text_view(2);
        if (!model) return fail(std::move(model.error()));
        auto label = labels->find(*source);
        // A source without a label gives an empty text, not a failure.
        m.source_label = label == labels->end() ? std::string() : label->second;
        m.camera = review::camera_label(*make, *model);
        // The latitude alone decides: any stored value, zero included, counts as a position.
        m.has_gps = !r.is_null(3);
        return {};
      });
      // Three layers are unwrapped here: the outer result is the query itself, the optional says
      // whether a row was found, and the inner result is what the reader returned. A member whose
      // file row is missing passes both tests and keeps its extras untouched.
      if (!row) return fail(std::move(row.error()));
      if (*row && !**row) return fail(std::move((*row)->error()));
    }
  }
  return {};
}

// Runs `body` while `held` is alive, so the connection stays taken until the reply is built.
// Callers parse their arguments first, so an argument error is answered before the connection is
// asked for.
template <typename F>
Result<Json> with_db(Call& c, F body) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  return body(*held->db, held->job);
}

// The reviewed class `raw` names and the command connection, failing in a
// body's order: AppState, then the class, then the connection.
struct ClassDb {
  // Owns the hold on the connection. Callers keep references into it, so the ClassDb must outlive
  // every use of the database.
  JobDb held;
  AnalysisClass cls;
};

Result<ClassDb> lock_for_class(Call& c, std::string_view raw) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto cls = review_class(raw);
  if (!cls) return fail(std::move(cls.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  return ClassDb{JobDb{std::move(*db), (*s)->job_id}, *cls};
}

// `locked` stays in scope to the end, which keeps the `db` reference valid while the page is
// built.
Result<Json> review_groups(Call& c) {
  auto raw = c.args().text("class");
  if (!raw) return fail(std::move(raw.error()));
  auto offset = c.args().uint64("offset");
  if (!offset) return fail(std::move(offset.error()));
  auto limit = c.args().uint64("limit");
  if (!limit) return fail(std::move(limit.error()));
  auto locked = lock_for_class(c, *raw);
  if (!locked) return fail(std::move(locked.error()));
  db::JobDatabase& db = *locked->held.db;
  const AnalysisClass cls = locked->cls;
  auto page = review_groups_page(db, locked->held.job, cls, *offset, *limit);
  if (!page) return fail(log_io_error(page.error()));
  return page;
}

Result<Json> analysis_groups(Call& c) {
  auto raw = c.args().text("class");
  if (!raw) return fail(std::move(raw.error()));
  auto offset = c.args().uint64("offset");
  if (!offset) return fail(std::move(offset.error()));
  auto limit = c.args().uint64("limit");
  if (!limit) return fail(std::move(limit.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Parsed directly and not through review_class, so the automatic classes, which the review
  // commands refuse, can be listed here.
  const auto cls = parse_analysis_class(text::trim_white_space(*raw));
  if (!cls) return fail(fmt::format("Unknown class: {}", *raw));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto page = analysis_groups_page(**db, (*s)->job_id, *cls, *offset, *limit);
  if (!page) return fail(log_io_error(page.error()));
  return page;
}

// The checks of one decision against its group, then the one write.
Result<void> check_and_save(db::JobDatabase& db, std::int64_t job_id, Decision d) {
  // Comes before any look at the group, so a job whose decisions are closed gets that answer even
  // for a group id that does not exist.
  if (auto open = review::ensure_decisions_open(db, job_id); !open) return open;
  auto group = db.prepare("SELECT class, keeper_file_id FROM analysis_groups WHERE id=?1 AND job_id=?2");
  if (!group) return fail(std::move(group.error()));
  // Both ids must match: a group of another job is answered as "no group", exactly like an unknown
  // id.
  group->bind(1, d.group_id).bind(2, job_id);
  auto stored = group->query_one([](const db::Statement& r) -> Result<std::string> { return r.strict_text(0); });
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(fmt::format("no group {}", d.group_id));
  if (!**stored) return fail(std::move((*stored)->error()));
  // The three stars go through the query result, the optional row and the reader's result, each
  // tested above. The reference points into `stored`, which lives until the function returns.
  const std::string& word = ***stored;
  const auto cls = parse_analysis_class(word);
  if (!cls) return fail(fmt::format("unknown class {}", word));

  // No job filter is needed, because the query above has already found this group under the job.
  auto members = db.prepare("SELECT file_id FROM analysis_members WHERE group_id=?1");
  if (!members) return fail(std::move(members.error()));
  members->bind(1, d.group_id);
  std::set<std::int64_t> ids;
  auto walked = members->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto id = r.strict_int64(0);
    if (!id) return fail(std::move(id.error()));
    ids.insert(*id);
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));

  // The class tested is the one stored with the group; the caller has no say in it.
  if (is_automatic(*cls)) return fail("proven copies are not reviewed");
  if (d.keeper_file_id && !ids.contains(*d.keeper_file_id))
    return fail(fmt::format("file {} is not in group {}", *d.keeper_file_id, d.group_id));
  // Only a screenshot group may be saved without a keeper.
  if (!d.keeper_file_id && *cls != AnalysisClass::screenshot) return fail("a keeper is required");
  for (std::int64_t id : d.saved_file_ids)
    if (!ids.contains(id)) return fail(fmt::format("file {} is not in group {}", id, d.group_id));

  // Brings the list into one form: ascending, without duplicates and without the keeper.
  // std::unique drops only neighbouring equals, so the sort must come first. With keeper 7, the
  // list 9, 7, 3, 9 becomes 3, 7, 9, 9, then 3, 7, 9, and is saved as 3, 9.
  auto& saved = d.saved_file_ids;
  std::sort(saved.begin(), saved.end());
  saved.erase(std::unique(saved.begin(), saved.end()), saved.end());
  if (d.keeper_file_id) std::erase(saved, *d.keeper_file_id);
  return review::save_review_decision(db, job_id, d);
}

Result<Json> save_decision(Call& c) {
  auto d = c.args().record<Decision>("decision", parse_decision);
  if (!d) return fail(std::move(d.error()));
  return with_db(c, [&](db::JobDatabase& db, std::int64_t job_id) -> Result<Json> {
    // The decision is moved out of the captured argument, which works because with_db calls the
    // body at most once.
    if (auto saved = check_and_save(db, job_id, std::move(*d)); !saved) return fail(log_io_error(saved.error()));
    return Json(nullptr);
  });
}

Result<Json> clear_decision(Call& c) {
  auto group = c.args().int64("groupId");
  if (!group) return fail(std::move(group.error()));
  return with_db(c, [&](db::JobDatabase& db, std::int64_t job_id) -> Result<Json> {
    if (auto open = review::ensure_decisions_open(db, job_id); !open) return fail(log_io_error(open.error()));
    // Clearing a group that has no decision deletes nothing and still succeeds.
    auto st = db.prepare("DELETE FROM review_decisions WHERE job_id=?1 AND group_id=?2");
    if (!st) return fail(log_io_error(st.error()));
    st->bind(1, job_id).bind(2, *group);
    if (auto r = st->run(); !r) return fail(log_io_error(r.error()));
    return Json(nullptr);
  });
}

// Rows of (text, count) into an object keyed in byte order.
Result<Json> counts_by_text(db::JobDatabase& db, const std::string& sql, std::int64_t job_id, AnalysisClass cls) {
  // `sql` must take the job as ?1 and the class word as ?2, and yield a text and an integer. The
  // text is read as required, and the keeper_reason query filters out nulls accordingly.
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, analysis_class_word(cls));
  std::map<std::string, std::uint64_t> counts;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto key = r.strict_text_view(0);
    if (!key) return fail(std::move(key.error()));
    auto n = r.strict_int64(1);
    if (!n) return fail(std::move(n.error()));
    // Adds instead of assigning: two keys that differ in bytes can become the same text after the
    // lossy conversion. Counts of 2 and 3 under such keys answer 5, where an assignment would lose
    // one of them.
    counts[text::lossy_utf8(*key)] += unsigned_of(*n);
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  Json out = Json::object();
  for (const auto& [k, n] : counts) out[k] = n;
  return out;
}

Result<Json> class_rule_reply(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls) {
  // The fragment starts at FROM and ends inside its WHERE clause, so each query puts its own
  // select list in front and may append further AND conditions. It names the groups table `g`,
  // which those lists rely on.
  const std::string sel(kUndecided);
  // sum() over no rows is NULL, so coalesce turns it into 0. An aggregate without GROUP BY still
  // yields one row, so a class with nothing undecided answers three zeros.
  auto totals = db.prepare("SELECT count(*), coalesce(sum(g.files),0), coalesce(sum(g.bytes),0) " + sel);
  if (!totals) return fail(std::move(totals.error()));
  totals->bind(1, job_id).bind_text(2, analysis_class_word(cls));
  auto row = totals->query_one([](const db::Statement& r) {
    return std::array<std::uint64_t, 3>{unsigned_of(r.int64(0)), unsigned_of(r.int64(1)), unsigned_of(r.int64(2))};
  });
  if (!row) return fail(std::move(row.error()));
  const auto t = row->value_or(std::array<std::uint64_t, 3>{});

  // Widens every member that is not the keeper to all files of its asset. A member whose asset has
  // two files in one source adds 2 to that source's kind; one without an asset matches only itself
  // and adds 1. Both cases sit in a single OR, so the member's own file is not counted twice.
  auto extras = counts_by_text(
      db,
      "SELECT s.kind, count(*) FROM analysis_members m JOIN files p ON p.id=m.file_id\n"
      "               JOIN files f ON (f.id=p.id OR (p.asset_id IS NOT NULL AND f.asset_id=p.asset_id)) JOIN "
      "sources s ON s.id=f.source_id\n"
      "             WHERE m.is_keeper=0 AND m.group_id IN (SELECT g.id " +
          sel + ") GROUP BY s.kind",
      job_id, cls);
  if (!extras) return fail(std::move(extras.error()));
  // The join drops groups without a keeper, so these counts can add up to less than
  // undecided_groups.
  auto keepers = counts_by_text(
      db,
      "SELECT s.kind, count(*) FROM analysis_groups g JOIN files f ON f.id=g.keeper_file_id JOIN sources s ON "
      "s.id=f.source_id\n"
      "             WHERE g.id IN (SELECT g.id " +
          sel + ") GROUP BY s.kind",
      job_id, cls);
  if (!keepers) return fail(std::move(keepers.error()));
  auto reasons = counts_by_text(
      db, "SELECT g.keeper_reason, count(*) " + sel + " AND g.keeper_reason IS NOT NULL GROUP BY g.keeper_reason",
      job_id, cls);
  if (!reasons) return fail(std::move(reasons.error()));

  Json j = Json::object();
  j["class"] = class_word_json(cls);
  j["undecided_groups"] = t[0];
  j["extras"] = t[1];
  j["extras_bytes"] = t[2];
  j["extras_by_source"] = std::move(*extras);
  j["keepers_by_source"] = std::move(*keepers);
  j["keeper_reasons"] = std::move(*reasons);
  return j;
}

Result<Json> class_rule(Call& c) {
  auto raw = c.args().text("class");
  if (!raw) return fail(std::move(raw.error()));
  auto locked = lock_for_class(c, *raw);
  if (!locked) return fail(std::move(locked.error()));
  db::JobDatabase& db = *locked->held.db;
  const AnalysisClass cls = locked->cls;
  auto reply = class_rule_reply(db, locked->held.job, cls);
  if (!reply) return fail(log_io_error(reply.error()));
  return reply;
}

Result<Json> apply_to_all(Call& c) {
  auto raw = c.args().text("class");
  if (!raw) return fail(std::move(raw.error()));
  auto locked = lock_for_class(c, *raw);
  if (!locked) return fail(std::move(locked.error()));
  db::JobDatabase& db = *locked->held.db;
  const AnalysisClass cls = locked->cls;
  const std::int64_t job_id = locked->held.job;
  if (auto open = review::ensure_decisions_open(db, job_id); !open) return fail(log_io_error(open.error()));
  // Records each undecided group's suggested keeper with an empty saved list and one shared time.
  // NOT EXISTS leaves decisions already made untouched, so a second call right after the first
  // inserts nothing and answers 0.
  auto st = db.prepare(
      "INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, decided_at)\n"
      "             SELECT g.job_id, g.id, g.keeper_file_id, '[]', 'apply_all', ?3 FROM analysis_groups g\n"
      "             WHERE g.job_id=?1 AND g.class=?2 AND g.auto=0\n"
      "               AND NOT EXISTS(SELECT 1 FROM review_decisions d WHERE d.job_id=g.job_id AND "
      "d.group_id=g.id)");
  if (!st) return fail(log_io_error(st.error()));
  st->bind(1, job_id).bind_text(2, analysis_class_word(cls)).bind(3, dates::now_unix());
  if (auto r = st->run(); !r) return fail(log_io_error(r.error()));
  // The reply is the number of groups decided by this call; the signed count is clamped before it
  // becomes unsigned.
  return Json(static_cast<std::uint64_t>(std::max(st->changes(), 0)));
}

}  // namespace

Result<AnalysisClass> review_class(std::string_view raw) {
  const auto cls = parse_analysis_class(text::trim_white_space(raw));
  if (!cls) return fail(fmt::format("Unknown class: {}", raw));
  if (is_automatic(*cls)) return fail("Proven copies are not reviewed.");
  return *cls;
}

Result<Json> review_groups_page(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls, std::uint64_t offset,
                                std::uint64_t limit) {
  // Ranks the whole class for every page, since a group's place in the order depends on all the
  // others.
  auto ranked = review::load_review_groups(db, job_id, cls);
  if (!ranked) return fail(std::move(ranked.error()));
  Json out = Json::array();
  // Also guards the subtraction below: with an offset past the end, the unsigned difference would
  // wrap to a huge number.
  if (limit == 0 || offset >= ranked->size()) return out;
  // With 1230 ranked groups, offset 1200 and limit 100, the least of 100, 500 and 30 gives a page
  // of 30.
  const std::size_t n = std::min<std::uint64_t>({limit, kMaxReviewPage, ranked->size() - offset});
  const std::span<const review::GroupRisk> page(ranked->data() + offset, n);

  auto st = db.prepare(kGroupRowQuery);
  if (!st) return fail(std::move(st.error()));
  std::vector<review::GroupRow> rows;
  // The pointers lead into `ranked`, which must stay alive and unchanged until the reply is built.
  std::map<std::int64_t, const review::GroupRisk*> risk_of;
  for (const auto& entry : page) {
    st->reset();
    st->bind(1, job_id).bind(2, entry.group_id);
    auto found = st->step();
    if (!found) return fail(std::move(found.error()));
    // The page then comes out shorter than `n` instead of failing, so a short page does not prove
    // that the end was reached.
    if (!*found) continue;  // gone since the ranking
    auto row = review::read_group_row(*st);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
    risk_of[entry.group_id] = &entry;
  }
  auto groups = review::load_group_members(db, rows);
  if (!groups) return fail(std::move(groups.error()));
  auto decisions = review::load_review_decisions(db, job_id);
  if (!decisions) return fail(std::move(decisions.error()));
  // Must run before group_json, which writes the fields filled here.
  if (auto filled = fill_member_extras(db, job_id, *groups); !filled) return fail(std::move(filled.error()));
  for (const auto& g : *groups) {
    const auto d = decisions->find(g.row.id);
    // at() finds an entry for each row handed to the loader, because `rows` and `risk_of` were
    // filled together.
    out.push_back(group_json(g, risk_of.at(g.row.id), d == decisions->end() ? nullptr : &d->second));
  }
  return out;
}

Result<Json> analysis_groups_page(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls, std::uint64_t offset,
                                  std::uint64_t limit) {
  // Ordering by id gives the pages a fixed sequence, so following pages neither repeat nor skip
  // groups while the table is unchanged.
  auto st = db.prepare(
      "SELECT id, keeper_file_id, keeper_reason, auto, files, bytes, class FROM analysis_groups WHERE job_id=?1 AND "
      "class=?2 ORDER BY id LIMIT ?3 OFFSET ?4");
  if (!st) return fail(std::move(st.error()));
  // SQL integers are signed, so an offset of 2^63 or more would turn negative in the cast, and
  // SQLite reads a negative offset as 0. Clamped, it answers an empty page and not the first one.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  st->bind(1, job_id)
      .bind_text(2, analysis_class_word(cls))
      .bind(3, static_cast<std::int64_t>(std::min(limit, kMaxReviewPage)))
      .bind(4, static_cast<std::int64_t>(std::min(offset, kMaxOffset)));
  std::vector<review::GroupRow> rows;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto row = review::read_group_row(r);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  auto groups = review::load_group_members(db, rows);
  if (!groups) return fail(std::move(groups.error()));
  Json out = Json::array();
  for (const auto& g : *groups) out.push_back(group_json(g, nullptr, nullptr));
  return out;
}

void register_review_commands(CommandTable& table) {
  // These strings are what callers ask for; renaming one changes the interface, while renaming a
  // function does not.
  table.add("review_groups", Mode::sync, review_groups);
  table.add("analysis_groups", Mode::sync, analysis_groups);
  table.add("save_decision", Mode::sync, save_decision);
  table.add("clear_decision", Mode::sync, clear_decision);
  table.add("class_rule", Mode::sync, class_rule);
  table.add("apply_to_all", Mode::sync, apply_to_all);
}

}  // namespace pm::app
