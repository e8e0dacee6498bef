/*
 * Checks library files against their recorded BLAKE3 and stores the verdicts.
 * read_back_unverified_files drives it: it loads the files without a pass, reads them in batches
 * through read_batch, and gives each outcome to record_library_verified before the next batch
 * starts. The extras follow once all files are done. Mismatches and read errors become failure
 * lines, while a database error ends the run. Each verdict is stored as it is reached, so a later
 * run takes up only what is left.
 */
#include "core/apply/readback.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "core/library/files.hpp"
#include "core/library/paths.hpp"

namespace pm::apply {
namespace {

std::string failure_line(std::string_view dest_path, std::string_view detail) {
  return fmt::format("{}: {}", dest_path, detail);
}

// Reads the batch's files back at once, results in the batch's order.
std::vector<ReadBackOutcome> read_batch(const std::filesystem::path& library_root,
                                        std::span<const UnverifiedFile> batch) {
  // Each slot starts as a placeholder failure and is overwritten by its own read, so the vector
  // never changes size while the threads write into it.
  std::vector<ReadBackOutcome> out(batch.size(), fail(std::string()));
  // A single file is read on the calling thread, without the cost of starting another.
  if (batch.size() == 1) {
    out[0] = library::read_back_library_file(library_root, batch[0].dest_path);
    return out;
  }
  // No lock is needed: each thread writes only the slot of its own index, and the batch is only
  // read.
  std::vector<std::jthread> readers;
  readers.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    readers.emplace_back([&, i] { out[i] = library::read_back_library_file(library_root, batch[i].dest_path); });
  // Has to come before the return, which may move `out` away while a reader is still writing to
  // it.
  readers.clear();  // joins
  return out;
}

}  // namespace

Result<Verdict> record_library_verified(db::JobDatabase& conn, std::int64_t job_id, std::int64_t file_id,
                                        std::string_view expected_blake3, const ReadBackOutcome& outcome) {
  // Starts as not ok, so only the last branch below can make it a pass. A failed read is told
  // apart from a mismatch by its detail text alone.
  Verdict v;
  std::optional<std::string> sha256;
  if (!outcome) {
    v.detail = outcome.error();
  } else if (outcome->blake3 != expected_blake3) {
    v.detail = std::string(kBlake3Mismatch);
  } else {
    v.ok = true;
    sha256 = outcome->sha256;
  }
  // A file that failed before already has a row, which is overwritten here. The SHA-256 is bound
  // only on a pass, so a failure also clears one stored earlier.
  auto st = conn.cached(
      "INSERT INTO library_verified(file_id, job_id, ok, detail, sha256) VALUES (?1,?2,?3,?4,?5)\n"
      "  ON CONFLICT(file_id) DO UPDATE SET ok=excluded.ok, detail=excluded.detail, sha256=excluded.sha256");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, file_id).bind(2, job_id).bind(3, v.ok ? 1 : 0).bind_opt_text(4, v.detail).bind_opt_text(5, sha256);
  if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
  return v;
}

Result<std::uint64_t> count_verified_library_files(db::JobDatabase& conn, std::int64_t job_id) {
  auto st = conn.cached("SELECT count(*) FROM library_verified WHERE job_id=?1 AND ok=1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto n = st->query_one([](db::Statement& s) { return s.int64(0); });
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(n->value_or(0));
}

Result<std::vector<UnverifiedFile>> load_unverified_library_files(db::JobDatabase& conn, std::int64_t job_id) {
  // NOT EXISTS looks for a pass, so files never read and files that failed before both come back.
  // The left join keeps a library file without a row in `files`; it is still read, and counts as 0
  // bytes in the progress.
  auto st = conn.prepare(
      "SELECT lf.file_id, lf.dest_path, lf.blake3, coalesce(f.size, 0) FROM library_files lf\n"
      "  LEFT JOIN files f ON f.id = lf.file_id\n"
      "  WHERE lf.job_id=?1 AND NOT EXISTS (SELECT 1 FROM library_verified v WHERE v.file_id = lf.file_id AND v.ok = 1)\n"
      "  ORDER BY lf.file_id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<UnverifiedFile> out;
  auto walked = st->for_each_row([&](db::Statement& s) {
    out.push_back(UnverifiedFile{s.int64(0), std::string(s.text(1)), std::string(s.text(2)), s.int64(3)});
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::vector<std::string>> verify_library_extras(db::JobDatabase& conn, std::int64_t job_id,
                                                       const std::filesystem::path& library_root) {
  struct Extra {
    std::string dest_path, blake3;
  };
  // Gathered in full first, so that the select is finished before the loop updates the same table.
  std::vector<Extra> extras;
  {
    auto st = conn.prepare(
        "SELECT dest_path, blake3 FROM library_extras WHERE job_id=?1 AND verified=0 ORDER BY dest_path");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto walked = st->for_each_row(
        [&](db::Statement& s) { extras.push_back(Extra{std::string(s.text(0)), std::string(s.text(1))}); });
    if (!walked) return fail(std::move(walked.error()));
  }
  std::vector<std::string> lines;
  for (const Extra& e : extras) {
    auto d = library::read_back_library_file(library_root, e.dest_path);
    if (!d) {
      // The row keeps verified=0, which is what makes the next run select it again.
      lines.push_back(failure_line(e.dest_path, d.error()));
      continue;
    }
    if (d->blake3 != e.blake3) {
      lines.push_back(failure_line(e.dest_path, kBlake3Mismatch));
      continue;
    }
    // Reached only on a match. The digest read back is stored together with the mark, so a
    // verified extra has its SHA-256 from this same read.
    auto st = conn.cached("UPDATE library_extras SET verified=1, sha256=?3 WHERE job_id=?1 AND dest_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id).bind_text(2, e.dest_path).bind_opt_text(3, d->sha256);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
  }
  return lines;
}

Result<VerifyReport> read_back_unverified_files(db::JobDatabase& conn, std::int64_t job_id,
                                                const std::filesystem::path& library_root,
                                                const LibraryVolume& volume, const WritableRoots& roots,
                                                const CancelFlag* pause,
                                                const std::function<void(const VerifyProgress&)>& on_progress) {
  auto files = load_unverified_library_files(conn, job_id);
  if (!files) return fail(std::move(files.error()));
  auto verified = count_verified_library_files(conn, job_id);
  if (!verified) return fail(std::move(verified.error()));
  VerifyProgress progress;
  progress.total_files = files->size();
  // Counts passes from earlier runs too, unlike the totals. With 100 files of which 90 have
  // passed, total_files is 10 and verified_files starts at 90; if 9 more pass, done_files ends at
  // 10 and verified_files at 99.
  progress.verified_files = *verified;
  for (const UnverifiedFile& f : *files) progress.total_bytes += f.size;
  const auto emit = [&] {
    if (on_progress) on_progress(progress);
  };
  // Sent before any reading, so the caller sees the totals even when there is nothing left to do.
  emit();

  VerifyReport report;
  {
    // A seek-bound disk shared with a source is read by one party at a time.
    std::unique_lock<std::mutex> lock;
    // Without a write_lock the guard stays empty. Otherwise it is held across batches and released
    // on every way out of the block, including a pause or a database error.
    if (roots.write_lock) lock = std::unique_lock(*roots.write_lock);
    const std::size_t batch_cap = volume.shares_seek_bound_disk ? 1 : 8;
    for (std::size_t next = 0; next < files->size();) {
      // Looked at between batches only, so a batch once begun is read and recorded in full. The
      // extras are not reached on a pause.
      if (pause && pause->cancelled()) {
        report.end = VerifyEnd::paused;
        return report;
      }
      // The last batch may be shorter: 20 files with a cap of 8 go as 8, 8 and 4.
      const std::size_t n = std::min(batch_cap, files->size() - next);
      const std::span<const UnverifiedFile> batch(files->data() + next, n);
      const auto outcomes = read_batch(library_root, batch);
      // All reads of the batch have ended by now, so the connection is used from this thread alone
      // and the verdicts are stored in file id order.
      for (std::size_t i = 0; i < n; ++i) {
        const UnverifiedFile& f = batch[i];
        auto v = record_library_verified(conn, job_id, f.file_id, f.blake3, outcomes[i]);
        if (!v) return fail(std::move(v.error()));
        // A failed file still counts as done, with its bytes, so the progress reaches its total
        // whatever the verdicts.
        if (v->ok) ++progress.verified_files;
        ++progress.done_files;
        progress.done_bytes += f.size;
        emit();
        if (!v->ok) report.failures.push_back(failure_line(f.dest_path, v->detail.value_or("")));
      }
      next += n;
    }
  }
  // Extras are not part of the progress counts; their failure lines are added after those of the
  // files.
  auto extras = verify_library_extras(conn, job_id, library_root);
  if (!extras) return fail(std::move(extras.error()));
  report.failures.insert(report.failures.end(), extras->begin(), extras->end());
  return report;
}

}  // namespace pm::apply
