/*
 * Decides what each file bound for the recovery folder needs, makes the copies and writes the
 * results to the job database. recovery_step turns a merged copy into a step. A copy step goes to
 * copy_to_recovery, which touches no database, and its result then goes to Planner::record, which
 * writes the rows; other steps go to record_step. The same Planner must serve planning and
 * recording, because record may have to choose a name again among those already used.
 */
#include "core/recovery/steps.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/db/accessors.hpp"
#include "core/library/copy.hpp"
#include "core/recovery/set_aside.hpp"
#include "core/sources/source.hpp"

namespace pm::recovery {
namespace {

// A source that is a single file (an archive) has its folder as root.
std::filesystem::path source_root_of(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be read by stat is returned unchanged, like a folder. A regular file
  // "/in/a.zip" gives "/in", so joining the root with a rel_path leads back to the archive itself.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path.parent_path();
  return path;
}

Result<void> record_set_aside(db::JobDatabase& conn, std::int64_t job_id, std::int64_t file_id,
                              std::optional<std::int64_t> target, const std::string& path) {
  return db::record_outcome(conn, job_id, file_id, db::LedgerOutcome::set_aside, kSetAsideReason, target, path);
}

}  // namespace

Result<std::optional<FileRow>> load_file_row(db::JobDatabase& conn, std::int64_t job_id, std::int64_t file_id) {
  // Both ids must match, so a file id from another job gives an empty result and not that job's
  // row. The columns are read by position below, so their order must follow FileRow.
  auto st = conn.cached(
      "SELECT id, source_id, rel_path, zip_entry, blake3, light_key, size FROM files WHERE id=?1 AND job_id=?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, file_id).bind(2, job_id);
  return st->query_one([](db::Statement& s) {
    return FileRow{s.int64(0),      s.int64(1),      std::string(s.text(2)), std::string(s.text(3)),
                   s.opt_text(4), s.opt_text(5), s.int64(6)};
  });
}

Result<Planner> Planner::create(db::JobDatabase& conn, std::int64_t job_id,
                                const std::filesystem::path& library_root, io::Sys* sys) {
  auto labels = source_labels(conn, job_id);
  if (!labels) return fail(std::move(labels.error()));
  auto sources = load_sources(conn, job_id);
  if (!sources) return fail(std::move(sources.error()));
  Planner p;
  p.library_root = library_root;
  p.labels = std::move(*labels);
  for (const Source& s : *sources) p.source_roots.emplace(s.id, source_root_of(s.path));
  p.sys = sys;
  return p;
}

Result<std::vector<MergedCopy>> list_merged_copies(db::JobDatabase& conn, std::int64_t job_id) {
  // Files that already have a library_files row are left out, so copies recorded by an earlier run
  // are not listed again.
  auto st = conn.prepare(
      "SELECT f.id, f.size FROM files f JOIN ledger l ON l.file_id=f.id JOIN sources s ON s.id=f.source_id\n"
      "             WHERE f.job_id=?1 AND l.outcome='merged_into' AND NOT EXISTS(SELECT 1 FROM library_files lf "
      "WHERE lf.file_id=f.id)\n"
      "             ORDER BY s.path, f.rel_path, f.zip_entry");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<MergedCopy> out;
  auto walked = st->for_each_row([&](db::Statement& s) { out.push_back(MergedCopy{s.int64(0), s.int64(1)}); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<RecoveryStep> recovery_step(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                   const WritableRoots& roots, std::int64_t file_id) {
  auto row = load_file_row(conn, job_id, file_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(fmt::format("no file {} in job {}", file_id, job_id));
  // Used for three cases: already planned, no ledger row, or an outcome other than merged_into. It
  // is a finished step without a path, so nothing is copied or recorded.
  const auto not_merged = [&] {
    return RecoveryStep(DoneStep{StepOutcome{std::string(kNotAMergedCopy), std::nullopt, file_id, 0, false}});
  };
  // Checked before the database is asked: a file with a destination in this phase must not be
  // planned a second time under another name.
  if (planner.planned.contains(file_id)) return not_merged();
  auto ledger = db::load_outcome(conn, file_id);
  if (!ledger) return fail(std::move(ledger.error()));
  if (!*ledger || (*ledger)->outcome != db::LedgerOutcome::merged_into) return not_merged();
  auto placed = db::library_path_of_file(conn, file_id);
  if (!placed) return fail(std::move(placed.error()));
  // A library row means the copy was already placed, so its path is reported with zero bytes
  // copied.
  if (*placed)
    return RecoveryStep(DoneStep{StepOutcome{std::string(kAlreadyInRecovery), **placed, file_id, 0, false}});
  // The flag marks a merged copy and there is no target file. Planner::record relies on the flag
  // to write no set-aside outcome.
  return plan_recovery_copy(planner, conn, job_id, roots, **row, true, std::nullopt);
}

Result<StepOutcome> record_step(db::JobDatabase& conn, std::int64_t job_id, const RecoveryStep& step) {
  // A finished step writes nothing; its outcome is passed through.
  if (const auto* done = std::get_if<DoneStep>(&step)) return done->outcome;
  if (const auto* aside = std::get_if<SetAsideStep>(&step)) {
    // The content is already represented at target_path, so only the ledger gets a row and no
    // library_files row is added.
    if (auto r = record_set_aside(conn, job_id, aside->file_id, aside->target_file_id, aside->target_path); !r)
      return fail(std::move(r.error()));
    return StepOutcome{std::string(kAlreadyInRecovery), aside->target_path, aside->file_id, 0, false};
  }
  if (const auto* bad = std::get_if<ReadFailedStep>(&step)) {
    auto r = db::record_outcome(conn, job_id, bad->file_id, db::LedgerOutcome::unreadable,
                                fmt::format("read failed while copying to the recovery folder: {}", bad->message),
                                std::nullopt, std::nullopt);
    if (!r) return fail(std::move(r.error()));
    return StepOutcome{fmt::format("unreadable: {}", bad->message), std::nullopt, bad->file_id, 0, false};
  }
  // Only a CopyStep gets here. It cannot be recorded from the step alone, since the rows need the
  // BLAKE3 that the copy yields.
  return fail("a copy step is recorded by Planner::record");
}

Planner::CopyResult copy_to_recovery(const RecoveryCopy& copy, const WritableRoots& roots,
                                     hashio::ZipArchiveCache& zip_cache, std::mutex* disk_lock, io::Sys& sys) {
  // No source is opened here. The result says copied=false with zero bytes, yet Planner::record
  // still writes the library row for the file found.
  if (copy.existing_blake3) return Planner::Finished{*copy.existing_blake3, 0, false};
  hashio::ScanIdentity identity;
  // The full BLAKE3 is preferred over the light key. With neither there is nothing to identify the
  // source by, so the step fails before anything is written.
  if (copy.file.blake3)
    identity = hashio::ScanIdentity::blake3(*copy.file.blake3);
  else if (copy.file.light_key)
    identity = hashio::ScanIdentity::light(*copy.file.light_key);
  else
    return Planner::Failed{fmt::format("file {} has no BLAKE3 from the scan", copy.file.id)};
  const hashio::SourceItem item{identity, copy.source_path, copy.file.zip_entry,
                                static_cast<std::uint64_t>(copy.file.size)};
  auto written = library::write_copy(roots, copy.destination, item, zip_cache, disk_lock, sys);
  if (written) return Planner::Finished{std::move(written->blake3), written->bytes, true};
  // Kept apart from other failures, because Planner::record answers a taken name by choosing
  // another one.
  if (written.error().kind == hashio::ErrorKind::already_exists) return Planner::NameTaken{std::move(written.error())};
  // Only a set-aside member known by its light key alone can end as unreadable. For a merged copy,
  // or a file with a BLAKE3, the same read error becomes Failed, which record returns as an error.
  if (!copy.file.blake3 && !copy.merged_copy &&
      hashio::is_unreadable_source(written.error(), copy.source_path, copy.source_root))
    return Planner::ReadFailed{std::move(written.error())};
  return Planner::Failed{std::move(written.error().text)};
}

Result<Planner::Recorded> Planner::record(db::JobDatabase& conn, std::int64_t job_id, const WritableRoots& roots,
                                          RecoveryCopy& copy, CopyResult result) {
  // A name another program took after planning: plan it again, copy here.
  while (auto* taken = std::get_if<NameTaken>(&result)) {
    (void)taken;
    // Must be an owned copy: choose_recovery_path takes the name as a view and overwrites
    // copy.dest_path while it works.
    const std::string avoid = copy.dest_path;
    auto chosen = choose_recovery_path(*this, conn, job_id, roots, copy, avoid);
    if (!chosen) {
      // Choosing a name can itself read the source to hash it, so an error here is sorted by the
      // same rule as in copy_to_recovery.
      if (!copy.merged_copy && !copy.file.blake3 &&
          hashio::is_unreadable_source(chosen.error(), copy.source_path, copy.source_root))
        result = ReadFailed{std::move(chosen.error())};
      else
        result = Failed{std::move(chosen.error().text)};
      break;
    }
    hashio::ZipArchiveCache fresh;
    // The new name may be taken as well, which sends the loop round again. If the new choice found
    // an identical file, this returns at once without copying.
    result = copy_to_recovery(copy, roots, fresh, nullptr, system());
  }
  if (auto* failed = std::get_if<Failed>(&result)) return fail(std::move(failed->error));
  if (auto* bad = std::get_if<ReadFailed>(&result)) {
    auto outcome = record_step(conn, job_id, ReadFailedStep{bad->error.text, copy.file.id});
    if (!outcome) return fail(std::move(outcome.error()));
    return Recorded{std::move(*outcome), std::nullopt};
  }
  // The other three alternatives have been dealt with above, so this get cannot throw.
  auto& done = std::get<Finished>(result);
  // A light-keyed file had no full hash until now; the one from the copy, or from the identical
  // file found, is stored on its row.
  if (!copy.file.blake3)
    if (auto r = db::record_file_blake3(conn, copy.file.id, done.blake3); !r) return fail(std::move(r.error()));
  if (auto r = db::insert_library_file(conn, job_id, copy.file.id, copy.dest_path, done.blake3, copy.file.size); !r)
    return fail(std::move(r.error()));
  // A merged copy gets no set-aside row, because merged_into is the outcome that
  // list_merged_copies and recovery_step look for.
  if (!copy.merged_copy)
    if (auto r = record_set_aside(conn, job_id, copy.file.id, copy.target_file_id, copy.dest_path); !r)
      return fail(std::move(r.error()));
  StepOutcome outcome{std::string(done.copied ? kCopiedAndVerified : kFoundFromEarlierRun), copy.dest_path,
                      copy.file.id, done.bytes, done.copied};
  return Recorded{std::move(outcome), std::move(done.blake3)};
}

}  // namespace pm::recovery
