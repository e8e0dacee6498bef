/*
 * Keeps a job's organize plan in step with its database: a stamp condenses what the plan depends
 * on, and the stored plan is read back only while that stamp still matches. load_organize_plan
 * compares the stamp in organize_runs with one computed afresh by organize_stamp, then either
 * assembles the plan from the stored rows or hands over to build_organize_plan. The readers for
 * events, folder counts, albums and file totals each run one query for the job. A database failure
 * in them is passed up as an error, so no partial plan is returned.
 */
#include "core/organize/plan_store.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "core/base/json.hpp"
#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/organize/planner.hpp"

namespace pm::organize {
namespace {

// A signed decimal with an optional sign and digits only; 0 otherwise, so
// a hand-edited revision never blocks planning.
std::int64_t read_revision(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool negative = false;
  // std::from_chars accepts a leading minus but not a plus, so the sign is taken off here and only
  // a minus is put back. "+12" reads as 12, while "+-5" fails the digit check and reads as 0.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (const char c : s)
    if (c < '0' || c > '9') return 0;
  // Parsed with its sign so that the most negative value still reads.
  const std::string signed_text = negative ? fmt::format("-{}", s) : std::string(s);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A number too large for 64 bits sets ec, so "9223372036854775808" counts as 0 rather than being
  // clamped.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

// Writes the low byte first by shifting, so the digest does not depend on the machine's byte
// order: 258 feeds 02 01 and then six zero bytes. Negative values go in as two's complement, -1 as
// eight FF bytes.
void feed_int(hash::Blake3& h, std::int64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  auto u = static_cast<std::uint64_t>(v);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  h.update(bytes);
}

// Every value framed (a presence byte, lengths for texts), so two different
// row lists can never feed the same bytes.
void feed_opt_int(hash::Blake3& h, std::optional<std::int64_t> v) {
  // The explicit length of 1 matters: built from the pointer alone, the view of "\x00" would be
  // empty and a missing value would feed nothing.
  h.update(std::string_view(v ? "\x01" : "\x00", 1));
  if (v) feed_int(h, *v);
}

// A missing text feeds one 00 byte, an empty one feeds 01 and a length of zero, so a null date and
// an empty date give different digests.
void feed_opt_text(hash::Blake3& h, std::optional<std::string_view> v) {
  h.update(std::string_view(v ? "\x01" : "\x00", 1));
  if (!v) return;
  feed_int(h, static_cast<std::int64_t>(v->size()));
  h.update(*v);
}

// All or nothing: [3,7] gives both ids, but [3,"x"], a non-array or unparsable text gives an empty
// list, so a bad samples column does not stop the events from loading.
std::vector<std::int64_t> parse_samples(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::int64_t> ids;
  for (const auto& v : *parsed) {
    if (!v.is_number_integer()) return {};
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

// No row for the job is a success holding an empty optional, which the caller takes as "not
// planned yet"; only a failed query is an error.
Result<std::optional<std::string>> stored_stamp(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT stamp FROM organize_runs WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](const db::Statement& r) { return std::string(r.text(0)); });
  if (!row) return fail(std::move(row.error()));
  return *row;
}

}  // namespace

// The hash runs over the rows in sequence, so the same files added in another order give another
// digest. Rows must arrive in ascending file id, as organize_stamp reads them.
void KeptFilesDigest::add(std::int64_t id, std::optional<std::string_view> best_date,
                          std::optional<std::int64_t> asset_id) {
  ++count_;
  feed_int(hasher_, id);
  feed_opt_text(hasher_, best_date);
  feed_opt_int(hasher_, asset_id);
}

std::string KeptFilesDigest::hex() const { return hasher_.hex(); }

// Walks the kept files that have not been set aside, then leaves the rest to the overload below.
// The unary plus in +f.job_id keeps SQLite from using an index on that column, which leaves it
// free to walk the files by id.
Result<std::string> organize_stamp(db::JobDatabase& db, std::int64_t job_id) {
  KeptFilesDigest kept;
  {
    // A scan in id order; through the hash index the rows would need a sort.
    auto st = db.prepare(
        "SELECT f.id, f.best_date, f.asset_id FROM files f JOIN ledger l ON l.file_id=f.id "
        "WHERE +f.job_id=?1 AND l.outcome='kept' "
        "AND NOT EXISTS (SELECT 1 FROM apply_set_aside s WHERE s.file_id=f.id) ORDER BY f.id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](const db::Statement& r) {
      kept.add(r.int64(0), r.is_null(1) ? std::nullopt : std::optional<std::string_view>(r.text(1)), r.opt_int64(2));
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  return organize_stamp(db, job_id, kept);
}

// For a caller that already holds the digest. It must cover the same rows in the same order as the
// walk above, or its stamp will not equal the one load_organize_plan computes.
Result<std::string> organize_stamp(db::JobDatabase& db, std::int64_t job_id, const KeptFilesDigest& kept) {
  auto library = [&]() -> Result<std::int64_t> {
    auto st = db.prepare("SELECT count(*) FROM library_files WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto row = st->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!row) return fail(std::move(row.error()));
    return row->value_or(0);
  }();
  if (!library) return fail(std::move(library.error()));
  auto renames = [&]() -> Result<std::string> {
    // Joined here: group_concat's order over an ordered subquery is not
    // promised by SQLite.
    auto st = db.prepare("SELECT key, name FROM organize_renames WHERE job_id=?1 ORDER BY key");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    std::string text;
    auto walked = st->for_each_row([&](const db::Statement& r) {
      // Renames (a, X) and (b, Y) become "a=X|b=Y"; no renames leave the text empty, which is
      // still hashed.
      if (!text.empty()) text += '|';  // every row adds at least "="
      text += r.text(0);
      text += '=';
      text += r.text(1);
    });
    if (!walked) return fail(std::move(walked.error()));
    return text;
  }();
  if (!renames) return fail(std::move(renames.error()));
  auto revision = db::get_setting(db, job_id, db::kSettingDatesRev);
  if (!revision) return fail(std::move(revision.error()));
  // A new comparison renumbers assets and merges other dates: its finishing
  // time tells the plan so.
  auto finished = [&]() -> Result<std::int64_t> {
    auto st = db.prepare("SELECT finished_at FROM analysis_runs WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto row = st->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!row) return fail(std::move(row.error()));
    return row->value_or(0);
  }();
  if (!finished) return fail(std::move(finished.error()));
  // Any differing part makes the stored stamp stale. Changing the leading "v3" or the order of the
  // parts therefore makes every plan stored before be built again.
  return fmt::format("v3:{}:{}:{}:{}:{}:{}", kept.count(), kept.hex(), *library, read_revision(*revision),
                     hash::blake3_hex(std::string_view(*renames)), *finished);
}

Result<std::vector<PlanEvent>> read_plan_events(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT key, name, folder, start_date, end_date, files, assets, samples, source, place, renamed "
      "FROM organize_events WHERE job_id=?1 ORDER BY id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<PlanEvent> events;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    PlanEvent e;
    e.key = r.text(0);
    e.name = r.text(1);
    e.folder = r.opt_text(2);
    e.start = r.text(3);
    e.end = r.text(4);
    e.files = static_cast<std::uint64_t>(r.int64(5));
    e.assets = static_cast<std::uint64_t>(r.int64(6));
    e.samples = parse_samples(r.text(7));
    e.source = r.text(8);
    e.place = r.opt_text(9);
    e.renamed = r.int64(10) != 0;
    events.push_back(std::move(e));
  });
  if (!walked) return fail(std::move(walked.error()));
  return events;
}

// The inner replace yields every character of dest except slashes, and rtrim strips those from the
// right, so it stops at the last slash: "2021/05/a.jpg" becomes "2021/05/". A dest without a slash
// is counted under the empty folder.
Result<std::vector<FolderCount>> read_folder_counts(db::JobDatabase& db, std::int64_t job_id, std::string_view kind) {
  auto st = db.prepare(
      "SELECT rtrim(dest, replace(dest, '/', '')) AS d, count(*) FROM organize_files "
      "WHERE job_id=?1 AND kind=?2 GROUP BY d ORDER BY d");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, kind);
  std::vector<FolderCount> counts;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    std::string_view folder = r.text(0);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    counts.push_back({std::string(folder), static_cast<std::uint64_t>(r.int64(1))});
  });
  if (!walked) return fail(std::move(walked.error()));
  return counts;
}

Result<std::vector<AlbumEntry>> read_album_entries(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT name, kind, count(*) FROM organize_albums WHERE job_id=?1 GROUP BY name, kind ORDER BY name, kind");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<AlbumEntry> albums;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    // The count comes before the kind here, unlike in the SELECT. A name used under two kinds
    // yields two entries.
    albums.push_back({std::string(r.text(0)), static_cast<std::uint64_t>(r.int64(2)), std::string(r.text(1))});
  });
  if (!walked) return fail(std::move(walked.error()));
  return albums;
}

Result<std::uint64_t> count_plan_files(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT count(*) FROM organize_files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!row) return fail(std::move(row.error()));
  return static_cast<std::uint64_t>(row->value_or(0));
}

Result<OrganizePlan> load_organize_plan(db::JobDatabase& db, std::int64_t job_id) {
  auto stored = stored_stamp(db, job_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return build_organize_plan(db, job_id);
  // An unreadable current stamp never matches: planning again reports
  // whatever is wrong.
  auto current = organize_stamp(db, job_id);
  if (!current || *current != **stored) return build_organize_plan(db, job_id);

  // From here on the stored rows belong to the current stamp, so they are read without further
  // checks.
  OrganizePlan plan;
  auto events = read_plan_events(db, job_id);
  if (!events) return fail(std::move(events.error()));
  plan.events = std::move(*events);
  // Each kind of stored file fills its own list through a pointer into the local plan, so plan
  // must stay in place until the loop ends.
  const std::pair<std::string_view, std::vector<FolderCount>*> kinds[] = {
      {"month", &plan.months}, {"collection", &plan.collections}, {"undated", &plan.undated}};
  for (const auto& [kind, out] : kinds) {
    auto counts = read_folder_counts(db, job_id, kind);
    if (!counts) return fail(std::move(counts.error()));
    *out = std::move(*counts);
  }
  auto albums = read_album_entries(db, job_id);
  if (!albums) return fail(std::move(albums.error()));
  plan.albums = std::move(*albums);
  auto files = count_plan_files(db, job_id);
  if (!files) return fail(std::move(files.error()));
  plan.files = *files;
  plan.layout = "events";
  return plan;
}

Result<std::vector<std::int64_t>> undated_media_in(db::JobDatabase& db, std::int64_t job_id, std::string_view folder) {
  // The plan itself is dropped; loading it first means a failure to plan is reported instead of
  // ids being read from rows with an outdated stamp.
  if (auto plan = load_organize_plan(db, job_id); !plan) return fail(std::move(plan.error()));
  // A byte prefix of `dest`: LIKE would take the "_" of the undated folder's
  // own name as a wildcard, and ignore case.
  const std::string prefix = fmt::format("{}/", folder);
  // The added slash keeps "Undated" from matching "Undated 2/x.jpg", while files in its subfolders
  // do match. The cast makes substr count bytes, as prefix.size() does: "é/" is three bytes but
  // two characters. The prefix is bound as a blob because SQLite never finds a blob equal to a
  // text.
  auto st = db.prepare(
      "SELECT o.file_id FROM organize_files o JOIN files f ON f.id=o.file_id "
      "WHERE o.job_id=?1 AND o.kind='undated' AND f.job_id=?1 AND f.kind IN ('photo','video') "
      "AND substr(CAST(o.dest AS BLOB), 1, ?2)=?3 ORDER BY o.file_id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind(2, static_cast<std::int64_t>(prefix.size())).bind_blob(3, prefix);
  std::vector<std::int64_t> ids;
  auto walked = st->for_each_row([&](const db::Statement& r) { ids.push_back(r.int64(0)); });
  if (!walked) return fail(std::move(walked.error()));
  return ids;
}

}  // namespace pm::organize
