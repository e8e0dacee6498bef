/*
 * Keeps the summary of a finished scan and gives it back only while the database still looks the
 * same. record_settled_scan stores the summary as JSON in a job setting, next to a stamp of the
 * current state; settled_summary computes the stamp again and compares the texts. A missing,
 * outdated or unparsable record counts as no summary, while database failures are passed on as
 * errors. The stamp is taken before the setting is written, so recording must follow the scan's
 * last change, and that write must itself leave the stamped values alone.
 */
#include "core/scan/settled.hpp"

#include <fmt/format.h>

#include "core/db/accessors.hpp"

namespace pm::scan {
namespace {

// Scalar subqueries without an outer FROM give one row even when the tables are empty; an empty
// table yields NULL for its max(id). Nothing is filtered by job, so a row added for another job
// also outdates the stamp. The column count must match the loop in change_stamp.
constexpr std::string_view kStampSql =
    "SELECT (SELECT n FROM change_counter WHERE id=1), (SELECT max(id) FROM files), (SELECT max(id) FROM ledger), "
    "(SELECT max(id) FROM sidecars), (SELECT max(id) FROM sources)";

// A negative number, a fraction or a string is refused with the same message as an absent field.
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return fail(fmt::format("summary field {} missing", key));
  return it->get<std::uint64_t>();
}

[[nodiscard]] Result<bool> read_bool(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fail(fmt::format("summary field {} missing", key));
  return it->get<bool>();
}

// One value that is not an unsigned number fails the whole map, and the message names the map, not
// the entry. An empty object is accepted.
[[nodiscard]] Result<std::map<std::string, std::uint64_t>> read_counts(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return fail(fmt::format("summary field {} missing", key));
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_number_unsigned()) return fail(fmt::format("summary field {} missing", key));
    out[name] = value.get<std::uint64_t>();
  }
  return out;
}

}  // namespace

Result<std::string> change_stamp(db::JobDatabase& db) {
  auto st = db.cached(kStampSql);
  if (!st) return fail(std::move(st.error()));
  auto stamp = st->query_one([](const db::Statement& r) {
    std::string out;
    for (int col = 0; col < 5; ++col) {
      if (col) out += ':';
      // Counter 7, highest ids 120, none, 3 and 2 give "7:120:-:3:2". The dash tells an empty
      // table from an id of 0, and the colons keep 1 and 23 apart from 12 and 3.
      out += r.is_null(col) ? std::string("-") : std::to_string(r.int64(col));
    }
    return out;
  });
  if (!stamp) return fail(std::move(stamp.error()));
  if (!*stamp) return fail("change stamp: no row");
  return std::move(**stamp);
}

// Strict on purpose of the caller's check: every field read here is required, so a record written
// without one of them fails as a whole instead of showing a zero.
Result<ScanSummary> parse_scan_summary(const Json& json) {
  if (!json.is_object()) return fail("summary is not an object");
  const auto s = json.find("summary");
  const auto l = json.find("ledger");
  if (s == json.end() || !s->is_object() || l == json.end() || !l->is_object()) return fail("summary parts missing");
  ScanSummary out;
  auto& t = out.summary;
  // Pairs each counter with its JSON key. The pointers lead into `out`, which must stay in place
  // until the loop is done.
  const struct {
    std::uint64_t* into;
    std::string_view key;
  } totals[] = {{&t.files, "files"},           {&t.placeholders, "placeholders"}, {&t.packages, "packages"},
                {&t.skipped, "skipped"},       {&t.unreadable, "unreadable"},     {&t.undated, "undated"},
                {&t.bytes_total, "bytes_total"}, {&t.bytes_hashed, "bytes_hashed"}, {&t.light_files, "light_files"},
                {&t.bytes_light, "bytes_light"}, {&t.takeout_linked, "takeout_linked"}};
  for (const auto& f : totals) {
    auto v = read_u64(*s, f.key);
    if (!v) return fail(std::move(v.error()));
    *f.into = *v;
  }
  auto by_kind = read_counts(*s, "by_kind");
  if (!by_kind) return fail(std::move(by_kind.error()));
  t.by_kind = std::move(*by_kind);
  auto by_source = read_counts(*s, "by_source");
  if (!by_source) return fail(std::move(by_source.error()));
  t.by_source = std::move(*by_source);
  auto complete = read_bool(*s, "complete");
  if (!complete) return fail(std::move(complete.error()));
  t.complete = *complete;

  auto& r = out.ledger;
  const struct {
    std::uint64_t* into;
    std::string_view key;
  } audit[] = {{&r.files, "files"},
               {&r.with_outcome, "with_outcome"},
               {&r.missing, "missing"},
               {&r.duplicated, "duplicated"},
               {&r.orphaned, "orphaned"},
               {&r.dangling_targets, "dangling_targets"},
               {&r.metadata_enriched, "metadata_enriched"},
               {&r.enriched_inconsistent, "enriched_inconsistent"},
               {&r.copies_without_hash, "copies_without_hash"}};
  for (const auto& f : audit) {
    auto v = read_u64(*l, f.key);
    if (!v) return fail(std::move(v.error()));
    *f.into = *v;
  }
  auto by_outcome = read_counts(*l, "by_outcome");
  if (!by_outcome) return fail(std::move(by_outcome.error()));
  r.by_outcome = std::move(*by_outcome);
  // Worked out from the parsed counts rather than read from the JSON, so it comes after the whole
  // ledger part is filled.
  out.ledger_complete = ledger_is_complete(r);
  return out;
}

Result<std::optional<ScanSummary>> settled_summary(db::JobDatabase& db, std::int64_t job_id) {
  auto stored = db::get_setting(db, job_id, kSettingSettledScan);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<ScanSummary>();
  auto stamp = change_stamp(db);
  if (!stamp) return fail(std::move(stamp.error()));
  auto json = parse_json(**stored);
  if (!json || !json->is_object()) return std::optional<ScanSummary>();
  const auto recorded = json->find("stamp");
  // Compared as exact text; any difference, older or newer, drops the stored summary.
  if (recorded == json->end() || !recorded->is_string() || recorded->get<std::string>() != *stamp)
    return std::optional<ScanSummary>();
  const auto body = json->find("summary");
  if (body == json->end()) return std::optional<ScanSummary>();
  auto summary = parse_scan_summary(*body);
  // The parse error is dropped on purpose here: the caller sees an empty optional, just as if
  // nothing had been stored.
  if (!summary) return std::optional<ScanSummary>();
  // The stored value must be present for parsing to succeed, but the result reports false whatever
  // it was.
  summary->summary.complete = false;
  return std::optional<ScanSummary>(std::move(*summary));
}

Result<void> record_settled_scan(db::JobDatabase& db, std::int64_t job_id, const ScanSummary& summary) {
  auto stamp = change_stamp(db);
  if (!stamp) return fail(std::move(stamp.error()));
  Json record = Json::object();
  record["stamp"] = *stamp;
  // Must produce the shape parse_scan_summary expects, or the record will later be read as absent.
  record["summary"] = serialize_scan_summary(summary);
  return db::put_setting(db, job_id, kSettingSettledScan, dump_json(record));
}

}  // namespace pm::scan
