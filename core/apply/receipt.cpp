/*
 * Gathers, stores and updates the JSON summary of a library build. build_receipt collects one
 * job's figures from its database records and hands back a Receipt without storing it.
 * serialize_receipt and parse_receipt turn a Receipt into text and back and must agree on keys and
 * types, since load_receipt answers "no receipt" for text that does not parse. record_verify_check
 * loads the stored receipt, changes it and writes it back, so a receipt must already be in the run
 * row. It shares verify_counts with build_receipt for the verified flag.
 */
#include "core/apply/receipt.hpp"

#include <limits>
#include <utility>

#include "core/base/json.hpp"
#include "core/library/run.hpp"
#include "core/library/space_plan.hpp"
#include "core/recovery/steps.hpp"
#include "core/scan/summary.hpp"

namespace pm::apply {
namespace {

// Negative values become 0 because a plain cast would wrap: -1 would turn into
// 18446744073709551615.
std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// An outcome with no entry in the totals counts as 0, so a job without merged files still gets its
// figures.
std::uint64_t count_of(const library::OutcomeTotals& totals, std::string_view outcome) {
  auto it = totals.find(outcome);
  return it == totals.end() ? 0 : it->second.count;
}

// The slash after the folder name is required, so a sibling folder whose name merely begins the
// same way does not match. The size test comes first because it keeps the index in range.
bool in_recovery_folder(std::string_view dest_path) {
  return dest_path.size() > recovery::kRecoveryFolder.size() && dest_path.starts_with(recovery::kRecoveryFolder) &&
         dest_path[recovery::kRecoveryFolder.size()] == '/';
}

// The value of `key` as an unsigned number; a negative or fractional
// number, or another type, does not read.
std::optional<std::uint64_t> read_u64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // The JSON parser holds a non-negative integer as unsigned, so this one test turns away
  // negatives, fractions and other types.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::int64_t> read_i64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // A parsed non-negative integer is held as unsigned, so an ordinary timestamp comes through
  // here. A value above 9223372036854775807 is refused, not cast to a negative one.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> read_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<VerifyCheck> read_check(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto files = read_u64(obj, "files");
  auto ok = read_u64(obj, "ok");
  auto problems = read_u64(obj, "problems");
  auto at = read_i64(obj, "at");
  // One missing or mistyped field drops the whole check, and parse_receipt then rejects the
  // receipt around it.
  if (!files || !ok || !problems || !at) return std::nullopt;
  return VerifyCheck{*files, *ok, *problems, *at};
}

}  // namespace

// The left join keeps copies that have no read-back row; their ok is NULL, so the CASE falls to
// ELSE and counts them as unverified. With five copies, three read back with ok=1, one with ok=0
// and one without a row, the answer is 5 copies and 2 unverified. The coalesce is needed because
// sum over no rows is NULL.
Result<VerifyCounts> verify_counts(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT count(*), coalesce(sum(CASE WHEN v.ok=1 THEN 0 ELSE 1 END),0) FROM library_files lf "
      "LEFT JOIN library_verified v ON v.file_id=lf.file_id WHERE lf.job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](db::Statement& r) { return VerifyCounts{to_u64(r.int64(0)), to_u64(r.int64(1))}; });
  if (!row) return fail(std::move(row.error()));
  return row->value_or(VerifyCounts{});
}

Result<Receipt> build_receipt(db::JobDatabase& db, std::int64_t job_id, const std::filesystem::path& library) {
  Receipt r;
  auto outcomes = library::ledger_outcome_totals(db, job_id);
  if (!outcomes) return fail(std::move(outcomes.error()));
  r.kept = count_of(*outcomes, "kept");
  r.set_aside = count_of(*outcomes, "set_aside");
  r.proven_copies = count_of(*outcomes, "duplicate_of") + count_of(*outcomes, "merged_into");

  auto totals = scan::job_file_totals(db, job_id);
  if (!totals) return fail(std::move(totals.error()));
  r.files_in = to_u64(totals->count);
  r.bytes_in = to_u64(totals->bytes);

  auto report = scan::build_ledger_report(db, job_id);
  if (!report) return fail(std::move(report.error()));
  r.accounted = report->with_outcome;
  // Ledger rows of files outside the job never make the count negative.
  r.lost = report->files > report->with_outcome ? report->files - report->with_outcome : 0;

  auto st = db.prepare("SELECT dest_path, size FROM library_files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  // Each copy's recorded size lands in exactly one of the two sums, chosen by its path, so
  // together they are the bytes placed.
  auto walked = st->for_each_row([&](const db::Statement& row) {
    (in_recovery_folder(row.text(0)) ? r.bytes_recovery : r.bytes_library) += to_u64(row.int64(1));
  });
  if (!walked) return fail(std::move(walked.error()));
  // Enriched copies are larger than their sources: nothing is freed then,
  // rather than a negative amount.
  const std::uint64_t placed = r.bytes_library + r.bytes_recovery;
  // With 1000 bytes in, 700 in the library and 100 in recovery, 200 are freed; with 1050 placed
  // the answer is 0, where an unsigned subtraction would wrap.
  r.bytes_freed = r.bytes_in > placed ? r.bytes_in - placed : 0;

  auto counts = verify_counts(db, job_id);
  if (!counts) return fail(std::move(counts.error()));
  r.verified = counts->verified();

  r.library = library.string();
  r.manifest_path = (library / "manifest.csv").string();
  return r;
}

Result<std::optional<Receipt>> load_receipt(db::JobDatabase& db, std::int64_t job_id) {
  auto run = library::load_apply_run(db, job_id);
  if (!run) return fail(std::move(run.error()));
  // The run is tested before its receipt because the second test dereferences it.
  if (!*run || !(*run)->receipt) return std::optional<Receipt>();
  return parse_receipt(*(*run)->receipt);
}

Result<bool> record_verify_check(db::JobDatabase& db, std::int64_t job_id, const VerifyCheck& check) {
  auto stored = load_receipt(db, job_id);
  if (!stored) return fail(std::move(stored.error()));
  // False is an answer and not an error: nothing is written when there is no receipt to update.
  if (!*stored) return false;
  Receipt r = std::move(**stored);
  auto counts = verify_counts(db, job_id);
  if (!counts) return fail(std::move(counts.error()));
  r.last_check = check;
  // Both conditions are needed: a check with 0 problems still leaves this false while one copy
  // lacks a passing read-back, or when the job has no copies.
  r.verified = check.problems == 0 && counts->verified();
  // The whole text is replaced, so the untouched fields survive only because r was loaded from the
  // stored receipt first. Keys that parse_receipt does not know are dropped here.
  auto st = db.prepare("UPDATE apply_runs SET receipt=?2 WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, serialize_receipt(r));
  if (auto done = st->run(); !done) return fail(std::move(done.error()));
  return true;
}

// Every key written here except last_check is required by parse_receipt. Making a new key required
// there would turn receipts stored without it into no receipt at all.
std::string serialize_receipt(const Receipt& r) {
  Json out = Json::object();
  out["library"] = r.library;
  out["files_in"] = r.files_in;
  out["kept"] = r.kept;
  out["set_aside"] = r.set_aside;
  out["proven_copies"] = r.proven_copies;
  out["bytes_in"] = r.bytes_in;
  out["bytes_library"] = r.bytes_library;
  out["bytes_recovery"] = r.bytes_recovery;
  out["bytes_freed"] = r.bytes_freed;
  out["accounted"] = r.accounted;
  out["lost"] = r.lost;
  out["verified"] = r.verified;
  out["manifest_path"] = r.manifest_path;
  if (r.last_check) {
    Json check = Json::object();
    check["files"] = r.last_check->files;
    check["ok"] = r.last_check->ok;
    check["problems"] = r.last_check->problems;
    check["at"] = r.last_check->at;
    out["last_check"] = std::move(check);
  } else {
    out["last_check"] = nullptr;
  }
  return dump_json(out);
}

std::optional<Receipt> parse_receipt(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Receipt r;
  auto library = read_text(o, "library");
  auto manifest_path = read_text(o, "manifest_path");
  if (!library || !manifest_path) return std::nullopt;
  r.library = std::move(*library);
  r.manifest_path = std::move(*manifest_path);
  // The pointers lead into r, so the loop below fills the fields in place. A new counter needs an
  // entry here as well as a line in serialize_receipt, or it reads back as 0.
  const std::pair<const char*, std::uint64_t*> counts[] = {
      {"files_in", &r.files_in},           {"kept", &r.kept},
      {"set_aside", &r.set_aside},         {"proven_copies", &r.proven_copies},
      {"bytes_in", &r.bytes_in},           {"bytes_library", &r.bytes_library},
      {"bytes_recovery", &r.bytes_recovery}, {"bytes_freed", &r.bytes_freed},
      {"accounted", &r.accounted},         {"lost", &r.lost},
  };
  for (const auto& [key, field] : counts) {
    auto v = read_u64(o, key);
    if (!v) return std::nullopt;
    *field = *v;
  }
  auto verified = o.find("verified");
  if (verified == o.end() || !verified->is_boolean()) return std::nullopt;
  r.verified = verified->get<bool>();
  auto check = o.find("last_check");
  // Absent and null both mean that no check was recorded; a value that is there but malformed
  // rejects the whole receipt.
  if (check != o.end() && !check->is_null()) {
    r.last_check = read_check(*check);
    if (!r.last_check) return std::nullopt;
  }
  return r;
}

}  // namespace pm::apply
