/*
 * Runs a backup job from its first checks to its stored row, and reads stored runs back.
 * run_backup validates the library and the folder, loads the manifests, then hands each listed
 * file to backup_copy or verify_backup_file; these add to one BackupRecord, from which the
 * BackupStatus passed to the report callback is kept up to date. Both kinds end in
 * insert_backup_run, which picks the result and writes the row, and outcome_of turns its answer
 * into a BackupOutcome. A problem with a single file is counted and the loop goes on; only
 * cancelling stops it early.
 */
#include "core/backup/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>

#include <fmt/core.h>

#include "core/backup/location.hpp"
#include "core/hash/stream.hpp"
#include "core/library/marker.hpp"
#include "core/library/paths.hpp"
#include "core/library/records.hpp"

namespace pm::backup {
namespace {

// `detail` holds the list of problem texts as one JSON array. The index on (job_id, id) matches
// the query in load_backup_runs, which filters by job and sorts by id.
constexpr std::string_view kTableBatch =
    "CREATE TABLE IF NOT EXISTS backup_runs ("
    "id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL, "
    "library TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER NOT NULL, "
    "files INTEGER NOT NULL, bytes INTEGER NOT NULL, ok_files INTEGER NOT NULL, copied INTEGER NOT NULL, "
    "already_there INTEGER NOT NULL, missing INTEGER NOT NULL, mismatched INTEGER NOT NULL, "
    "conflicts INTEGER NOT NULL, unreadable INTEGER NOT NULL, result TEXT NOT NULL, "
    "same_volume INTEGER NOT NULL, manifest_fingerprint TEXT NOT NULL, detail TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS backup_runs_job ON backup_runs(job_id, id);";

// Insert and select share this order, so a new column needs a matching change in the table, the
// binds and the row reader. `id` has to stay first: the insert cuts off exactly the four
// characters "id, ". job_id is absent because a BackupRecord does not carry it.
constexpr std::string_view kColumns =
    "id, kind, path, library, started_at, finished_at, files, bytes, ok_files, copied, already_there, missing, "
    "mismatched, conflicts, unreadable, result, same_volume, manifest_fingerprint, detail";

// The size of `path` (links followed), 0 when it cannot be read.
std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st {};
  // A negative size would become a huge number in the unsigned cast, so it counts as 0 like a
  // failed stat.
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The total for the progress display, at one stat per entry. A path that does not join or a file
// that cannot be read adds 0, so the bytes done may end up above this total; refresh_times allows
// for that.
std::uint64_t library_bytes(const std::filesystem::path& library, const ManifestMap& entries) {
  std::uint64_t total = 0;
  for (const auto& [rel, digests] : entries)
    if (auto p = library::join_library_path(library, rel)) total += size_of(*p);
  return total;
}

// Call this after the file's outcome is in the record. The problem count is assigned, not added,
// because the record already holds the running sum.
void count_into(BackupStatus& status, const BackupRecord& record, std::uint64_t bytes) {
  ++status.done_files;
  status.done_bytes += bytes;
  status.problems = record.problems();
}

// Moves the record into the insert, so callers return straight away and must not read `record`
// afterwards.
Result<BackupRecord> finish(db::JobDatabase& db, std::int64_t job_id, BackupRecord& record, BackupStatus& status,
                            bool cancelled, const std::function<void(BackupStatus&)>& report) {
  return insert_backup_run(db, job_id, std::move(record), status, cancelled, report);
}

// Asks the kernel to start reading a library copy ahead: the next file's
// reads then overlap this file's write, sync and read-back. Only a hint.
void read_ahead(const std::filesystem::path& library, std::string_view rel) {
  const auto path = library::join_library_path(library, rel);
  if (!path) return;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link in the last
  // path component. The type is then checked on the open descriptor, so it describes the very file
  // that gets the hint. Pages already requested stay useful after the descriptor is closed.
  io::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
}

// Sets exactly one of the three outcome fields. Cancellation travels as a failure whose text
// equals kCancelledText, so that constant must stay the same on both sides.
BackupOutcome outcome_of(Result<BackupRecord> stored) {
  BackupOutcome out;
  if (stored) {
    out.record = std::move(*stored);
  } else if (stored.error() == kCancelledText) {
    out.cancelled = true;
  } else {
    out.error = std::move(stored.error());
  }
  return out;
}

BackupOutcome failed(std::string text) {
  BackupOutcome out;
  out.error = std::move(text);
  return out;
}

}  // namespace

std::string_view backup_kind_text(BackupKind kind) { return kind == BackupKind::create ? "create" : "verify"; }

// run_backup does not call this, so elapsed_secs stays 0 and eta_secs empty until the receiver of
// the status does. The estimate divides the bytes left by the average speed so far: 400 of 1000
// bytes after 4 seconds is 100 bytes per second, so 600 / 100 gives 6 seconds. Below two seconds
// or with no bytes done there is no estimate, which also avoids dividing by zero.
void refresh_times(BackupStatus& status, std::chrono::steady_clock::time_point now) {
  status.elapsed_secs = std::chrono::duration<double>(now - status.started).count();
  if (status.elapsed_secs >= 2 && status.done_bytes > 0 && status.state == "running") {
    // Both numbers are unsigned, so subtracting when more is done than was expected would wrap
    // around to a huge value; 0 is used instead.
    const double left =
        status.total_bytes > status.done_bytes ? static_cast<double>(status.total_bytes - status.done_bytes) : 0.0;
    status.eta_secs = left / (static_cast<double>(status.done_bytes) / status.elapsed_secs);
  } else {
    status.eta_secs.reset();
  }
}

Json serialize_backup_status(const BackupStatus& s) {
  Json j = Json::object();
  j["kind"] = s.kind;
  j["state"] = s.state;
  j["phase"] = s.phase;
  j["done_files"] = s.done_files;
  j["total_files"] = s.total_files;
  j["done_bytes"] = s.done_bytes;
  j["total_bytes"] = s.total_bytes;
  j["copied"] = s.copied;
  j["already_there"] = s.already_there;
  j["problems"] = s.problems;
  // An absent estimate or error is sent as null, so the keys are present in every status.
  j["eta_secs"] = s.eta_secs ? Json(*s.eta_secs) : Json();
  j["elapsed_secs"] = s.elapsed_secs;
  j["error"] = s.error ? Json(*s.error) : Json();
  return j;
}

Json serialize_backup_record(const BackupRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["path"] = r.path;
  j["library"] = r.library;
  j["started_at"] = r.started_at;
  j["finished_at"] = r.finished_at;
  j["files"] = r.files;
  j["bytes"] = r.bytes;
  j["ok_files"] = r.ok_files;
  j["copied"] = r.copied;
  j["already_there"] = r.already_there;
  j["missing"] = r.missing;
  j["mismatched"] = r.mismatched;
  j["conflicts"] = r.conflicts;
  j["unreadable"] = r.unreadable;
  j["result"] = r.result;
  j["same_volume"] = r.same_volume;
  j["manifest_fingerprint"] = r.manifest_fingerprint;
  j["detail"] = r.detail;
  return j;
}

// Can be called repeatedly, as run_backup and the readers do. A table that already exists keeps
// the columns it has.
Result<void> ensure_backup_table(db::JobDatabase& db) { return db.exec(kTableBatch); }

// Expects the table to exist, as it does not create it. When the prepare or the insert fails it
// returns early, with the status still "running" and no report made.
Result<BackupRecord> insert_backup_run(db::JobDatabase& db, std::int64_t job_id, BackupRecord record,
                                       BackupStatus& status, bool cancelled,
                                       const std::function<void(BackupStatus&)>& report) {
  record.finished_at = library::unix_now();
  // The order matters: a cancelled run stays "cancelled" even if it had problems. "ok" needs every
  // file accounted for: 10 files with 9 ok is "failed" even when no problem was counted, and so is
  // a run over 0 files.
  if (cancelled) record.result = "cancelled";
  else if (record.problems() > 0) record.result = "failed";
  else if (record.files == record.ok_files && record.files > 0) record.result = "ok";
  else record.result = "failed";
  const std::string detail = dump_json(Json(record.detail));

  // substr(4) drops "id, " so that SQLite assigns the id. The 18 remaining columns plus job_id in
  // front make the 19 placeholders.
  auto st = db.prepare(fmt::format("INSERT INTO backup_runs(job_id, {})\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,"
                                   "?13,?14,?15,?16,?17,?18,?19)",
                                   std::string_view(kColumns).substr(4)));
  if (!st) return fail(std::move(st.error()));
  // SQLite integers are signed 64-bit. A counter too large for that would be stored as a negative
  // number, which load_backup_runs reads back as 0.
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  // Because job_id takes the first place, each bind number is one higher than the column number in
  // load_backup_runs: `kind` is bound at 2 and read at 1.
  st->bind(1, job_id)
      .bind_text(2, record.kind)
      .bind_text(3, record.path)
      .bind_text(4, record.library)
      .bind(5, record.started_at)
      .bind(6, record.finished_at)
      .bind(7, i64(record.files))
      .bind(8, i64(record.bytes))
      .bind(9, i64(record.ok_files))
      .bind(10, i64(record.copied))
      .bind(11, i64(record.already_there))
      .bind(12, i64(record.missing))
      .bind(13, i64(record.mismatched))
      .bind(14, i64(record.conflicts))
      .bind(15, i64(record.unreadable))
      .bind_text(16, record.result)
      .bind(17, record.same_volume ? 1 : 0)
      .bind_text(18, record.manifest_fingerprint)
      .bind_text(19, detail);
  if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
  // Must directly follow the insert, since another insert on this connection would change the
  // value.
  record.id = db.last_insert_rowid();

  status.state = cancelled ? "cancelled" : record.result == "ok" ? "done" : "failed";
  status.phase = "done";
  if (!cancelled && record.result != "ok")
    status.error = fmt::format("{} files missing, {} changed, {} in the way, {} unreadable", record.missing,
                               record.mismatched, record.conflicts, record.unreadable);
  // `report` may be an empty function, and calling an empty std::function throws.
  if (report) report(status);
  if (cancelled) return fail(std::string(kCancelledText));
  return record;
}

Result<std::vector<BackupRecord>> load_backup_runs(db::JobDatabase& db, std::int64_t job_id) {
  if (auto made = ensure_backup_table(db); !made) return fail(std::move(made.error()));
  // Newest means highest id, not latest time, so a changed system clock does not reorder the runs.
  // newest_backup_run relies on this order.
  auto st = db.prepare(fmt::format("SELECT {} FROM backup_runs WHERE job_id=?1 ORDER BY id DESC", kColumns));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<BackupRecord> out;
  const auto u64 = [](const db::Statement& r, int col) {
    const std::int64_t v = r.int64(col);
    return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
  };
  auto ran = st->for_each_row([&](const db::Statement& r) {
    BackupRecord b;
    b.id = r.int64(0);
    b.kind = std::string(r.text(1));
    b.path = std::string(r.text(2));
    b.library = std::string(r.text(3));
    b.started_at = r.int64(4);
    b.finished_at = r.int64(5);
    b.files = u64(r, 6);
    b.bytes = u64(r, 7);
    b.ok_files = u64(r, 8);
    b.copied = u64(r, 9);
    b.already_there = u64(r, 10);
    b.missing = u64(r, 11);
    b.mismatched = u64(r, 12);
    b.conflicts = u64(r, 13);
    b.unreadable = u64(r, 14);
    b.result = std::string(r.text(15));
    b.same_volume = r.int64(16) != 0;
    b.manifest_fingerprint = std::string(r.text(17));
    // Unreadable problem texts do not fail the load; the run is returned with an empty list. One
    // item that is not a string discards them all: ["a", 3] gives no texts rather than just "a".
    if (auto detail = parse_json(r.text(18)); detail && detail->is_array()) {
      std::vector<std::string> texts;
      bool all_text = true;
      for (const auto& item : *detail) {
        if (!item.is_string()) {
          all_text = false;
          break;
        }
        texts.push_back(item.get<std::string>());
      }
      if (all_text) b.detail = std::move(texts);
    }
    out.push_back(std::move(b));
  });
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

// Loads all runs of the job and takes the first, which is the newest because of the descending
// sort.
Result<std::optional<BackupRecord>> newest_backup_run(db::JobDatabase& db, std::int64_t job_id) {
  auto runs = load_backup_runs(db, job_id);
  if (!runs) return fail(std::move(runs.error()));
  if (runs->empty()) return std::optional<BackupRecord>();
  return std::optional<BackupRecord>(std::move(runs->front()));
}

Result<std::vector<std::string>> backup_folders(db::JobDatabase& db, std::int64_t job_id) {
  if (auto made = ensure_backup_table(db); !made) return fail(std::move(made.error()));
  // Only `create` runs name a folder here, whatever their result, so a folder whose backup failed
  // or was cancelled is listed too.
  auto st = db.prepare("SELECT DISTINCT path FROM backup_runs WHERE job_id=?1 AND kind='create' ORDER BY path");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<std::string> out;
  auto ran = st->for_each_row([&](const db::Statement& r) { out.emplace_back(r.text(0)); });
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

BackupOutcome run_backup(db::JobDatabase& db, std::int64_t job_id, std::string_view folder, BackupKind kind,
                         const CancelFlag& cancel, const library::VolumeQueries& volumes,
                         const std::function<void(BackupStatus&)>& report, io::Sys& sys) {
  if (auto made = ensure_backup_table(db); !made) return failed(std::move(made.error()));
  auto lib = finished_library_root(db, job_id);
  if (!lib) return failed(std::move(lib.error()));
  const std::filesystem::path& library = *lib;
  // The location rules hold for `verify` as well, so a backup found to be on the library's own
  // volume is refused before any of its files is read.
  auto checked = check_backup_location(db, job_id, folder, volumes);
  if (!checked) return failed(std::move(checked.error()));
  const std::filesystem::path resolved(*checked);

  BackupStatus status;
  status.kind = std::string(backup_kind_text(kind));
  status.state = "running";

  if (kind == BackupKind::verify) {
    // check_backup_location accepts a folder that does not exist yet, so `verify` has to insist on
    // a real one. stat alone would follow a link; the lstat rejects it.
    struct stat st {}, lst {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::lstat(resolved.c_str(), &lst) != 0 ||
        S_ISLNK(lst.st_mode))
      return failed(std::string(kBackupNotFound));
    const bool same = on_same_volume(resolved.native(), library.native(), volumes) == SameVolume::same;
    auto manifests = check_backup_manifests(library);
    if (!manifests) return failed(std::move(manifests.error()));
    status.phase = "verify";
    status.total_files = manifests->entries.size();
    status.total_bytes = library_bytes(library, manifests->entries);
    if (report) report(status);
    BackupRecord record = new_backup_record("verify", resolved, library, manifests->fingerprint, same);
    // Only manifest entries are counted and checked here; the proof files that `create` adds to
    // its total are not.
    record.files = manifests->entries.size();
    bool cancelled = false;
    for (const auto& [rel, digests] : manifests->entries) {
      // Leaving the loop instead of returning lets the shared ending store the row. `files` keeps
      // the full total while the other counters cover only the files handled so far.
      if (cancel.cancelled()) {
        cancelled = true;
        break;
      }
      const auto bytes = verify_backup_file(resolved, rel, digests, record);
      count_into(status, record, bytes);
      // Nothing is copied in a verification, so the status shows the files found good under
      // already_there.
      status.already_there = record.ok_files;
      if (report) report(status);
    }
    return outcome_of(finish(db, job_id, record, status, cancelled, report));
  }

  auto roots = new_writable_roots(resolved, sys);
  if (!roots) return failed(std::move(roots.error()));
  // The marker, the volume check, the record and the copies all use this one form of the path.
  const std::filesystem::path backup = roots->roots.front();
  // The marker is set before the first copy, so propose_backup_folder can recognise a backup that
  // stopped before its manifest was copied.
  if (auto marked = ensure_folder_marker(*roots, backup, MarkerRole::backup, sys); !marked)
    return failed(std::move(marked.error()));
  const bool same = on_same_volume(backup.native(), library.native(), volumes) == SameVolume::same;
  auto manifests = check_backup_manifests(library);
  if (!manifests) return failed(std::move(manifests.error()));
  std::vector<std::string> proofs;
  std::uint64_t proof_bytes = 0;
  // A proof file that is absent, a link or not a regular file is left out silently: it counts
  // neither in the total nor as a problem.
  for (std::string_view name : kProofFiles) {
    const auto p = library / name;
    struct stat st {}, lst {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::lstat(p.c_str(), &lst) == 0 &&
        !S_ISLNK(lst.st_mode)) {
      proofs.emplace_back(name);
      proof_bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  status.phase = "copy";
  status.total_files = manifests->entries.size() + proofs.size();
  status.total_bytes = library_bytes(library, manifests->entries) + proof_bytes;
  if (report) report(status);
  BackupRecord record = new_backup_record("create", backup, library, manifests->fingerprint, same);
  // Includes the proof files: 100 entries and 4 proofs make 104, and ok_files has to reach the
  // same 104 for the result "ok".
  record.files = status.total_files;

  // Both copy counters are refreshed before the report, so the receiver sees the file just
  // finished in all numbers at once.
  const auto after_file = [&](std::uint64_t bytes) {
    status.copied = record.copied;
    status.already_there = record.already_there;
    count_into(status, record, bytes);
    if (report) report(status);
  };
  const auto& entries = manifests->entries;
  // Primes the loop below, which only hints at the entry after the current one. With A, B and C, A
  // is hinted here, B just before A is copied and C just before B is.
  if (!entries.empty()) read_ahead(library, entries.begin()->first);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (cancel.cancelled()) return outcome_of(finish(db, job_id, record, status, true, report));
    if (auto next = std::next(it); next != entries.end()) read_ahead(library, next->first);
    after_file(backup_copy(*roots, library, backup, it->first, it->second, record, sys));
  }
  // Proof files come after all listed files, so a run cancelled among the listed files copies none
  // of them.
  status.phase = "proof";
  for (const auto& name : proofs) {
    if (cancel.cancelled()) return outcome_of(finish(db, job_id, record, status, true, report));
    // The expected digests come from hashing the library's file now, not from the manifest map, so
    // the backup's copy is judged against what the library holds at this moment.
    auto digests = hashio::hash_file(library / name, true, true);
    std::uint64_t bytes = 0;
    if (!digests) {
      // With no digests there is nothing to compare against, so no copy is tried. The file still
      // counts as done with 0 bytes, and the problem makes the run "failed".
      ++record.unreadable;
      keep_first_problems(record, fmt::format("{}: library copy unreadable: {}", name, digests.error().text));
    } else {
      bytes = backup_copy(*roots, library, backup, name, ManifestDigests{digests->blake3, digests->sha256}, record,
                          sys);
    }
    after_file(bytes);
  }
  return outcome_of(finish(db, job_id, record, status, false, report));
}

}  // namespace pm::backup
