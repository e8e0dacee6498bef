/*
 * Works out, per source, three pass-or-fail items with a sentence each, and joins them into a
 * verdict and an explanation. The caller first reads the build run with apply_run_state and hands
 * it to gate_library_items and gate_backup_item; their two results then go into
 * gate_source_accounting, which adds the source's own item. Nothing is kept in memory between
 * calls: the shared state is the job's database rows, plus the disk for folders, canonical paths
 * and the manifest. Within an item the checks run in a fixed order and the first one that fails
 * supplies the reason, so moving a check changes what the person is told. A database error is
 * returned as a failure and never turned into a failing item.
 */
#include "core/safety/gate.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/backup/job.hpp"
#include "core/backup/location.hpp"
#include "core/base/json.hpp"
#include "core/dates/date_time.hpp"
#include "core/db/accessors.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "core/manifest/fingerprint.hpp"
#include "core/manifest/verify_runs.hpp"

namespace pm::safety {
namespace {

// The check a verification item judges: a verify run or the receipt's last
// check (which carries no byte total).
struct Check {
  // Unix seconds, on the same scale as the build run's updated_at, against which it is compared.
  std::int64_t at = 0;
  std::int64_t files = 0;
  // For a verify run this is the sum of missing, mismatched and unreadable files.
  std::int64_t problems = 0;
  // Zero means not known, and the size is then left out of the sentence.
  std::int64_t bytes = 0;
};

// Items that rest on no particular verify or backup run leave `at` empty.
GateItem item(std::string_view id, bool pass, std::string reason, std::optional<std::int64_t> at = std::nullopt) {
  return GateItem{std::string(id), pass, std::move(reason), at};
}

// The receipt's last check, none when the run stored no receipt, the
// receipt has none, or it does not read as one.
Result<std::optional<Check>> receipt_last_check(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT receipt FROM apply_runs WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto text = st->query_one([](const db::Statement& r) { return r.opt_text(0); });
  if (!text) return fail(std::move(text.error()));
  // Two levels are tested here: the outer optional is empty when the job has no row, the inner one
  // when the column is NULL. Both count as having no check.
  if (!*text || !**text) return std::optional<Check>();
  auto receipt = parse_json(***text);
  if (!receipt || !receipt->is_object()) return std::optional<Check>();
  const auto it = receipt->find("last_check");
  if (it == receipt->end() || !it->is_object()) return std::optional<Check>();
  // Accepts integers only. A count stored as text, such as "3", reads as absent, and one absent
  // number discards the whole check instead of letting it pass as zero.
  const auto number = [&](const char* key) -> std::optional<std::int64_t> {
    const auto v = it->find(key);
    if (v == it->end() || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
  };
  const auto files = number("files"), problems = number("problems"), at = number("at");
  if (!files || !problems || !at) return std::optional<Check>();
  return std::optional<Check>(Check{*at, *files, *problems, 0});
}

// The canonical form of `path`, or the text itself when it cannot resolve
// (a library folder chosen but not made yet, a backup disk unplugged).
std::string canonical_or_same(std::string_view path) {
  // With the fallback, a folder that is missing at the moment can still be compared, though only
  // by its text as given: a symbolic link in it stays unresolved.
  auto c = library::canonical_path(path);
  return c ? std::move(*c) : std::string(path);
}

// Why a source that meets a kept folder is not safe to erase.
std::string overlap_reason(const KeptFolderOverlap& o) {
  using R = KeptFolderOverlap::Relation;
  const std::string_view verb = o.relation == R::is ? "is" : o.relation == R::inside ? "lies inside" : "holds";
  if (o.folder == KeptFolderOverlap::Folder::library)
    return fmt::format("This source {} your new library at {}, so erasing it would erase library files too.", verb,
                       o.path);
  return fmt::format("This source {} the backup at {}, so erasing it would erase the backup too.", verb, o.path);
}

// stat follows symbolic links, so a link to a folder counts. Every stat failure, a denied
// permission included, gives false just as a missing path does.
bool is_existing_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The seven counts of a source's accounting in one pass over its files:
// total, without outcome, dangling target, not in library, skipped, skipped
// packages, unreadable. A file has at most one ledger row (file_id is
// unique), so the left join gives one row per file and each sum counts the
// same rows as a count over the ledger joined with the source's files.
// One pass walks the source's files by the (job, source) index; a count per
// reason would walk the whole ledger once for each.
constexpr std::string_view kCountsSql =
    "SELECT count(*), coalesce(sum(l.file_id IS NULL), 0),\n"
    " coalesce(sum(l.outcome IN ('duplicate_of','merged_into') AND (l.target_file_id IS NULL OR NOT EXISTS(\n"
    "   SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND t.outcome='kept'))), 0),\n"
    " coalesce(sum((l.outcome IN ('kept','set_aside','merged_into') AND NOT EXISTS(\n"
    "   SELECT 1 FROM library_files lf WHERE lf.file_id=f.id))\n"
    "   OR (l.outcome='duplicate_of' AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE "
    "lf.file_id=l.target_file_id))), 0),\n"
    " coalesce(sum(l.outcome='skipped'), 0), coalesce(sum(l.outcome='skipped' AND f.is_package=1), 0),\n"
    " coalesce(sum(l.outcome IN ('unreadable','skipped_non_media')), 0)\n"
    "FROM files f LEFT JOIN ledger l ON l.file_id=f.id WHERE f.job_id=?1 AND f.source_id=?2";

// Turns the counts into one item, most basic gap first. With 10 files, 2 without outcome and 1
// dangling, the reason is "2 of 10 files have no outcome yet."; the dangling one is reported only
// once those 2 have an outcome.
GateItem ledger_item(std::int64_t total, std::int64_t without_outcome, std::int64_t dangling,
                     std::int64_t not_in_library, std::int64_t skipped, std::int64_t skipped_packages,
                     std::int64_t unreadable) {
  constexpr std::string_view kId = "ledger_complete";
  // Without this test a source with no file rows would have no gaps in any count and would pass
  // with "All 0 files".
  if (total == 0) return item(kId, false, "This source has no scanned files yet.");
  if (without_outcome > 0)
    return item(kId, false, fmt::format("{} of {} files have no outcome yet.", without_outcome, total));
  if (dangling > 0) return item(kId, false, fmt::format("{} files point at a copy that is not kept.", dangling));
  if (not_in_library > 0)
    return item(kId, false, fmt::format("{} files are not in the new library yet.", not_in_library));
  // Must come before the test of `skipped`, which includes these files. With 5 skipped, 3 of them
  // in packages, the person reads about the 3 first; in the other order all 5 would be called
  // cloud placeholders.
  if (skipped_packages > 0)
    return item(kId, false,
                fmt::format("{} files inside a photo library package (like Photos Library.photoslibrary) were not "
                            "opened, so they are not in the new library. Export them first.",
                            skipped_packages));
  if (skipped > 0)
    return item(kId, false,
                fmt::format("{} cloud placeholders were not downloaded, so those photos are not in the new library. "
                            "Download them first.",
                            skipped));
  // These files do not block the item; they are only mentioned, so that the person knows they were
  // not copied.
  if (unreadable > 0)
    return item(kId, true,
                fmt::format("All {} files are accounted for; {} unreadable or non-photo files were not copied.", total,
                            unreadable));
  return item(kId, true, fmt::format("All {} files are accounted for.", total));
}

}  // namespace

// Stops at the first failure, so the backup table is not attempted when the verification table
// could not be made.
Result<void> ensure_gate_tables(db::JobDatabase& db) {
  if (auto made = manifest::ensure_verify_runs_table(db); !made) return made;
  return backup::ensure_backup_table(db);
}

Result<std::optional<ApplyRunState>> apply_run_state(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT state, updated_at FROM apply_runs WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  return st->query_one([](const db::Statement& r) { return ApplyRunState{std::string(r.text(0)), r.int64(1)}; });
}

Result<GateItem> gate_library_items(db::JobDatabase& db, std::int64_t job_id,
                                    const std::optional<ApplyRunState>& run) {
  constexpr std::string_view kId = "library_verified";
  if (!run) return item(kId, false, "Your new library hasn't been built yet.");
  // Every state other than "done" fails here, before any verify result is looked at.
  if (run->state != "done") return item(kId, false, "The new library isn't finished yet.");
  // Has to come before the newest run is read, since a job that never verified may have no table
  // yet.
  if (auto made = ensure_gate_tables(db); !made) return fail(std::move(made.error()));
  auto verify = manifest::newest_verify_run(db, job_id);
  if (!verify) return fail(std::move(verify.error()));
  auto last_check = receipt_last_check(db, job_id);
  if (!last_check) return fail(std::move(last_check.error()));

  std::optional<Check> judged;
  if (*verify) {
    const auto& v = **verify;
    // A run with 1 missing, 2 mismatched and 0 unreadable files is judged as 3 problems.
    judged = Check{v.at, v.listed, v.missing + v.mismatched + v.unreadable, v.bytes};
    // Only a strictly later check wins: at the same second the run, which
    // knows its bytes, is the one shown.
    if (*last_check && (*last_check)->at > v.at) judged = *last_check;
  } else {
    // Still empty when the receipt has no check either; the next test handles that.
    judged = *last_check;
  }
  if (!judged) return item(kId, false, "Run verify to read every file of the new library back from the disk.");

  const Check& c = *judged;
  const std::string time = gate_time_text(c.at);
  // Strictly earlier only: with updated_at 1000, a check at 999 is out of date while one at 1000
  // still counts. This comes before the problem count, because the findings of an outdated check
  // say nothing about the library as it is now.
  if (c.at < run->updated_at) return item(kId, false, "The library changed after the last verify. Run verify again.", c.at);
  // A check that listed no files fails even with zero problems, as it read nothing back that could
  // prove the library.
  if (c.problems > 0 || c.files == 0)
    return item(kId, false, fmt::format("The last verify ({}) found {} problems in {} files.", time, c.problems, c.files),
                c.at);
  // A receipt's check has 0 bytes and so gets no size; a run with 1,610,612,736 bytes adds " (1.5
  // GB)". The test also keeps a negative total away from the unsigned cast.
  const std::string size = c.bytes > 0 ? fmt::format(" ({})", format_size(static_cast<std::uint64_t>(c.bytes))) : "";
  return item(kId, true, fmt::format("All {} files{} read back from the disk and matched on {}.", c.files, size, time),
              c.at);
}

Result<GateItem> gate_backup_item(db::JobDatabase& db, std::int64_t job_id, const std::optional<ApplyRunState>& run,
                                  const library::VolumeQueries& volumes) {
  constexpr std::string_view kId = "second_copy";
  if (!run || run->state != "done") return item(kId, false, "Back up the new library once it is finished.");
  if (auto made = backup::ensure_backup_table(db); !made) return fail(std::move(made.error()));
  auto newest = backup::newest_backup_run(db, job_id);
  if (!newest) return fail(std::move(newest.error()));
  if (!*newest) return item(kId, false, "No backup yet. Back up the new library to another disk or a NAS.");
  const backup::BackupRecord& b = **newest;

  auto root = library::library_root(db, job_id);
  if (!root) return fail(std::move(root.error()));
  // Taken from the library as it stands now, to be compared with the one stored by the backup run.
  // Without a library root there is none, and the item fails below.
  const std::optional<std::string> fingerprint =
      *root ? manifest::manifest_fingerprint(**root) : std::optional<std::string>();

  const std::int64_t at = b.finished_at;
  if (b.result == "ok") {
    // The times and the fingerprint are separate tests, and either can reject the backup: a
    // manifest that differs fails even when the backup finished later than the last update. Past
    // this point `root` is known to hold a value, because without one there is no fingerprint; the
    // volume query below relies on that.
    if (b.finished_at < run->updated_at || !fingerprint || *fingerprint != b.manifest_fingerprint)
      return item(kId, false, "The library changed after the last backup. Refresh the backup.", at);
    if (b.same_volume)
      return item(kId, false, "The backup is on the same disk as the library. Use another disk or a NAS.", at);
    // A successful run recorded earlier is not enough: the folder must be there now, so a backup
    // on an unplugged disk does not count until it is connected again.
    if (!is_existing_folder(b.path))
      return item(kId, false,
                  fmt::format("The backup folder {} isn't reachable right now. Connect the disk or NAS.", b.path), at);
    // Asked now rather than taken from the run, which could only record a
    // disk known to be the same: an unknown one was stored as "another".
    switch (backup::on_same_volume(b.path, **root, volumes)) {
      case backup::SameVolume::same:
        return item(kId, false, "The backup is on the same disk as the library. Use another disk or a NAS.", at);
      case backup::SameVolume::unknown:
        return item(kId, false,
                    fmt::format("Photo Marmix can't tell whether the backup at {} is on another disk than the "
                                "library, so it doesn't count as a second copy yet.",
                                b.path),
                    at);
      // The only case that goes on to the passing item.
      case backup::SameVolume::different:
        break;
    }
    // A negative byte total is raised to 0 first, since the unsigned cast would turn it into an
    // enormous size.
    return item(kId, true,
                fmt::format("Backup at {} holds all {} files ({}), checked on {}.", b.path, b.ok_files,
                            format_size(static_cast<std::uint64_t>(std::max<std::int64_t>(0, b.bytes))),
                            gate_time_text(b.finished_at)),
                at);
  }
  // Told apart from the other results because the counts of a stopped run would read like a
  // finished finding.
  if (b.result == "cancelled")
    return item(kId, false, "The last backup was stopped before it finished. Run it again.", at);
  // Reached by every result other than "ok" and "cancelled", so an unfamiliar one fails the item
  // too.
  return item(kId, false,
              fmt::format("The last {} at {} found {} missing and {} changed files ({} in the way, {} unreadable).",
                          b.kind == "verify" ? "check of the backup" : "backup", b.path, b.missing, b.mismatched,
                          b.conflicts, b.unreadable),
              at);
}

Result<std::optional<KeptFolderOverlap>> kept_folder_overlap(db::JobDatabase& db, std::int64_t job_id,
                                                             std::string_view root) {
  using Folder = KeptFolderOverlap::Folder;
  const std::string source = canonical_or_same(root);
  const auto meet = [&](Folder folder, const std::string& stored) -> std::optional<KeptFolderOverlap> {
    // An empty stored path names no folder to compare with.
    if (stored.empty()) return std::nullopt;
    const std::string kept = canonical_or_same(stored);
    // Containment is asked in both directions, and only equal paths answer yes to both. For the
    // source /a/photos and the kept folder /a/photos/lib, `inside` is false and `holds` is true,
    // so the relation is `holds`.
    const bool inside = library::path_within(source, kept);
    const bool holds = library::path_within(kept, source);
    if (!inside && !holds) return std::nullopt;
    using R = KeptFolderOverlap::Relation;
    // Carries the path as stored, not the canonical one used for comparing, so the person sees the
    // folder in its stored form.
    return KeptFolderOverlap{folder, inside && holds ? R::is : inside ? R::inside : R::holds, stored};
  };

  auto library = library::library_root(db, job_id);
  if (!library) return fail(std::move(library.error()));
  // The library goes first, so a source that meets both the library and a backup is reported for
  // the library.
  if (*library)
    if (auto o = meet(Folder::library, **library)) return o;

  // Every run's folder, checks included: a checked backup is a second copy
  // the gate counts, whichever run made it.
  if (auto made = backup::ensure_backup_table(db); !made) return fail(std::move(made.error()));
  auto st = db.prepare("SELECT path FROM backup_runs WHERE job_id=?1 ORDER BY id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  // All paths are copied out before the first comparison, so the file system is consulted only
  // after the rows have been read. A folder used by several runs appears several times, which
  // changes nothing because the first match ends the search.
  std::vector<std::string> backups;
  if (auto read = st->for_each_row([&](db::Statement& r) { backups.emplace_back(r.text(0)); }); !read)
    return fail(std::move(read.error()));
  for (const auto& path : backups)
    if (auto o = meet(Folder::backup, path)) return o;
  return std::optional<KeptFolderOverlap>();
}

Result<SourceGate> gate_source_accounting(db::JobDatabase& db, std::int64_t job_id, const Source& source,
                                          const GateItem& library, const GateItem& backup) {
  // Worked out for each source, because it depends on the source's own root, unlike the two items
  // passed in.
  auto overlap = kept_folder_overlap(db, job_id, source.path.native());
  if (!overlap) return fail(std::move(overlap.error()));
  // Filled in the column order of kCountsSql and handed to ledger_item in that same order. A
  // change to the order in the query must be made in the parameters too, as the compiler cannot
  // tell seven integers apart.
  std::int64_t n[7] = {};
  auto st = db.cached(kCountsSql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind(2, source.id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (*row)
    for (int i = 0; i < 7; ++i) n[i] = st->int64(i);
  SourceGate g;
  g.source_id = source.id;
  g.source_path = source.path.string();
  g.source_kind = std::string(source_kind_text(source.kind));
  // Erasing a source that meets the library or a backup erases them too,
  // whatever its own files' accounting says.
  GateItem ledger = *overlap ? item("ledger_complete", false, overlap_reason(**overlap))
                             : ledger_item(n[0], n[1], n[2], n[3], n[4], n[5], n[6]);
  // The order is fixed: the verdict below indexes these three, and first_failing_reason addresses
  // items by position across sources.
  g.items = {std::move(ledger), library, backup};
  g.safe = g.items[0].pass && g.items[1].pass && g.items[2].pass;
  if (g.safe) {
    g.explanation = fmt::format(
        "Safe to erase {}: every file is accounted for, the new library read back cleanly, and a checked backup is on "
        "another disk. Photo Marmix never erases anything itself.",
        g.source_path);
  } else {
    // Appends the reason of each failing item in checklist order, so the person sees everything
    // that is left to do and not just the first obstacle.
    g.explanation = fmt::format("Not safe to erase {} yet.", g.source_path);
    for (const auto& i : g.items)
      if (!i.pass) g.explanation.append(" ").append(i.reason);
  }
  return g;
}

// Seconds are dropped, not rounded: both 0 and 59 give "1970-01-01 00:00 UTC".
std::string gate_time_text(std::int64_t unix_secs) {
  const auto dt = dates::from_unix(unix_secs);
  if (!dt) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", dt->year, dt->month, dt->day, dt->hour, dt->minute);
}

// The unit is chosen before rounding, so one byte below the limit prints as "1024.0 MB" and the
// limit itself as "1.0 GB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// The outer loop runs over positions, so an earlier item outranks an earlier source. For the range
// 0 to 2, if the first source fails only at 2 and the second at 0, the second source's reason is
// returned. Positions beyond a source's items are skipped, and an empty list of sources or `first`
// above `last` gives none.
std::optional<std::string> first_failing_reason(std::size_t first, std::size_t last,
                                                std::span<const SourceGate> gates) {
  for (std::size_t pos = first; pos <= last; ++pos)
    for (const auto& g : gates)
      if (pos < g.items.size() && !g.items[pos].pass) return g.items[pos].reason;
  return std::nullopt;
}

}  // namespace pm::safety
