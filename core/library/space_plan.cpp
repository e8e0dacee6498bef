/*
 * Works out from the ledger, the set-aside list and the library rows what a build has to write,
 * and compares it with the free space of the target volume. The summary and the space plan both
 * load the ledger totals and the run row, then share summary_from, so they show the same counts.
 * The space plan adds an estimate for the manifest, takes off what is already copied or staged,
 * and looks for sources on the same disk. Sizes are combined with helpers that stop at 0 or at the
 * 64-bit maximum.
 */
#include "core/library/space_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/analysis/set_aside.hpp"
#include "core/library/run.hpp"
#include "core/review/decisions.hpp"
#include "core/scan/diskprofile.hpp"
#include "core/sources/source.hpp"

namespace pm::library {
namespace {

// x − y, but not below 0.
constexpr std::uint64_t minus(std::uint64_t x, std::uint64_t y) { return x > y ? x - y : 0; }

// Saturating: byte sums of a huge job must not wrap into "fits".
constexpr std::uint64_t plus(std::uint64_t x, std::uint64_t y) {
  // Asks x > max − y rather than x + y > max, because the sum itself could wrap.
  return x > std::numeric_limits<std::uint64_t>::max() - y ? std::numeric_limits<std::uint64_t>::max() : x + y;
}
constexpr std::uint64_t times(std::uint64_t x, std::uint64_t y) {
  // y is tested for 0 first, since the division would fail; the product is then plainly 0.
  return y != 0 && x > std::numeric_limits<std::uint64_t>::max() / y ? std::numeric_limits<std::uint64_t>::max()
                                                                     : x * y;
}

// A plain cast would turn −1 into 18446744073709551615 bytes.
std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

OutcomeTotal total_of(const OutcomeTotals& t, std::string_view outcome) {
  const auto it = t.find(outcome);
  return it == t.end() ? OutcomeTotal{} : it->second;
}

// One "count, sum" row of `sql` bound to the job.
Result<OutcomeTotal> count_and_bytes(db::JobDatabase& db, const char* sql, std::int64_t job_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  // The statement must give the count first and the sum second; a caller that needs only bytes
  // selects 0 as the count.
  auto row = st->query_one([](const db::Statement& r) { return OutcomeTotal{to_u64(r.int64(0)), to_u64(r.int64(1))}; });
  if (!row) return fail(std::move(row.error()));
  return row->value_or(OutcomeTotal{});
}

// The set-aside members that the ledger keeps or sets aside: the build's
// stored list once it has started, else the plan made from the decisions.
Result<OutcomeTotal> set_aside_members(db::JobDatabase& db, std::int64_t job_id, bool apply_started) {
  if (apply_started)
    return count_and_bytes(db,
                           "SELECT count(*), coalesce(sum(f.size),0) FROM apply_set_aside a JOIN files f ON "
                           "f.id=a.file_id JOIN ledger l ON l.file_id=f.id WHERE a.job_id=?1 AND l.outcome IN "
                           "('kept','set_aside')",
                           job_id);
  auto plan = analysis::plan_set_aside(db, job_id);
  if (!plan) return fail(std::move(plan.error()));
  OutcomeTotal out;
  if (plan->empty()) return out;
  // The build sets aside every file of the asset (a live photo's video, a
  // RAW beside its JPEG), each once however many of its members the plan
  // names.
  std::set<std::int64_t> members;
  for (const auto& item : *plan) members.insert(item.asset_file_ids.begin(), item.asset_file_ids.end());
  // A file without a ledger row reads as '', which matches neither outcome below, so it is not
  // counted.
  auto st = db.prepare("SELECT f.size, coalesce(l.outcome,'') FROM files f LEFT JOIN ledger l ON l.file_id=f.id WHERE f.id=?1");
  if (!st) return fail(std::move(st.error()));
  for (const std::int64_t member : members) {
    // One statement serves all members, so it is reset before it takes the next id.
    st->reset();
    st->bind(1, member);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) continue;
    const std::string_view outcome = st->text(1);
    if (outcome == "kept" || outcome == "set_aside") {
      ++out.count;
      out.bytes = plus(out.bytes, to_u64(st->int64(0)));
    }
  }
  return out;
}

Result<ApplySummary> summary_from(db::JobDatabase& db, std::int64_t job_id, const OutcomeTotals& t,
                                  bool apply_started) {
  auto s_members = set_aside_members(db, job_id, apply_started);
  if (!s_members) return fail(std::move(s_members.error()));
  auto files = count_and_bytes(db, "SELECT count(*), coalesce(sum(size),0) FROM files WHERE job_id=?1", job_id);
  if (!files) return fail(std::move(files.error()));
  auto unresolved = review::count_undecided_groups(db, job_id);
  if (!unresolved) return fail(std::move(unresolved.error()));
  auto library = library_root(db, job_id);
  if (!library) return fail(std::move(library.error()));

  const OutcomeTotal kept = total_of(t, "kept");
  const OutcomeTotal aside = total_of(t, "set_aside");
  const OutcomeTotal duplicate = total_of(t, "duplicate_of");
  const OutcomeTotal merged = total_of(t, "merged_into");
  const OutcomeTotal& s = *s_members;
  ApplySummary u;
  u.library = std::move(*library);
  u.files_in = files->count;
  // Planned members still kept by the ledger move from kept to set aside.
  u.kept = minus(kept.count, minus(s.count, aside.count));
  // With 10 kept and 2 set aside in the ledger and 5 planned members, 5 − 2 = 3 files still have
  // to move: 7 kept and max(2, 5) = 5 set aside, still 12 together. Once the ledger shows all five
  // as set aside the difference is 0 and nothing moves twice. Bytes follow the same rule.
  u.kept_bytes = minus(kept.bytes, minus(s.bytes, aside.bytes));
  u.set_aside = std::max(aside.count, s.count);
  u.set_aside_bytes = std::max(aside.bytes, s.bytes);
  u.proven_copies = plus(duplicate.count, merged.count);
  u.proven_bytes = plus(duplicate.bytes, merged.bytes);
  // The merged copies are already part of proven_copies, so the two figures must not be added up.
  u.merged_copies = merged.count;
  u.merged_bytes = merged.bytes;
  u.unresolved_groups = *unresolved;
  return u;
}

// The volume identity of the folder a source lives in: a source that is a
// file (a zip) lives in its parent folder.
std::optional<std::string> source_identity(const Source& src, const VolumeQueries& volumes) {
  std::string folder = src.path.native();
  struct stat st {};
  // When stat fails, the path is kept as it is and the search for an existing ancestor starts from
  // it.
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) folder = src.path.parent_path().native();
  auto found = nearest_existing_ancestor(folder);
  if (!found) return std::nullopt;
  // volume_identity must be set here; shared_disk_estimate returns before its loop when it is not.
  return volumes.volume_identity(found->ancestor);
}

}  // namespace

Result<OutcomeTotals> ledger_outcome_totals(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT l.outcome, count(*), coalesce(sum(f.size),0) FROM ledger l JOIN files f ON f.id=l.file_id "
      "WHERE f.job_id=?1 GROUP BY l.outcome");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  OutcomeTotals out;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    out[std::string(r.text(0))] = OutcomeTotal{to_u64(r.int64(1)), to_u64(r.int64(2))};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<ApplySummary> build_apply_summary(db::JobDatabase& db, std::int64_t job_id) {
  auto t = ledger_outcome_totals(db, job_id);
  if (!t) return fail(std::move(t.error()));
  auto run = load_apply_run(db, job_id);
  if (!run) return fail(std::move(run.error()));
  // The mere presence of a run row, whatever its state, selects the stored set-aside list over the
  // planned one.
  return summary_from(db, job_id, *t, run->has_value());
}

// Walks exactly two levels, through descriptors rather than paths, so a folder renamed meanwhile
// cannot lead the walk elsewhere. A file lying directly in the staging folder is not counted,
// because O_DIRECTORY makes openat fail on it.
std::uint64_t staging_bytes(const std::string& target) {
  const std::string staging = target + "/" + std::string(kStagingFolderName);
  const int dir_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // From here the DIR owns the descriptor and closedir closes it; a separate close is right only
  // when fdopendir fails. The same holds for sub_fd below.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // O_NOFOLLOW: a link to a folder is not one of the staging's folders.
    const int sub_fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd < 0) continue;
    DIR* sub = ::fdopendir(sub_fd);
    if (sub == nullptr) {
      ::close(sub_fd);
      continue;
    }
    while (const dirent* f = ::readdir(sub)) {
      const std::string_view file = f->d_name;
      if (file == "." || file == "..") continue;
      struct stat st {};
      // A link counts with its own size, not its target's, and an entry that vanished since
      // readdir adds nothing.
      if (::fstatat(sub_fd, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total = plus(total, to_u64(st.st_size));
    }
    ::closedir(sub);
  }
  ::closedir(dir);
  return total;
}

std::uint64_t free_bytes_at(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  // f_bavail leaves out blocks reserved for privileged users and is counted in units of f_frsize,
  // not f_bsize.
  return times(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize));
}

Result<std::optional<SharedDisk>> shared_disk_estimate(db::JobDatabase& db, std::int64_t job_id,
                                                       const std::string& folder, const VolumeQueries& volumes) {
  const auto disk = volumes.volume_identity ? volumes.volume_identity(folder) : std::nullopt;
  // Leaving here keeps unknown volumes from matching: two empty optionals compare equal, so each
  // source without an identity would otherwise seem to share the disk.
  if (!disk) return std::optional<SharedDisk>();
  // Merged copies count too, since the build writes them to the recovery folder. A source with
  // nothing left to copy gives no row and is taken as 0 bytes below.
  auto st = db.prepare(
      "SELECT f.source_id, coalesce(sum(f.size),0) FROM files f JOIN ledger l ON l.file_id=f.id "
      "WHERE f.job_id=?1 AND l.outcome IN ('kept','set_aside','merged_into') "
      "AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=f.id) GROUP BY f.source_id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::map<std::int64_t, std::uint64_t> to_copy;
  auto walked = st->for_each_row([&](const db::Statement& r) { to_copy[r.int64(0)] = to_u64(r.int64(1)); });
  if (!walked) return fail(std::move(walked.error()));
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  auto spinning = scan::source_disk_kinds(db, job_id);
  if (!spinning) return fail(std::move(spinning.error()));

  bool any = false, hard_disk = false;
  std::uint64_t total = 0, most = 0;
  std::int64_t named = 0;
  for (const auto& src : *sources) {  // ascending id: the first of equal sizes wins
    if (source_identity(src, volumes) != disk) continue;
    const auto it = to_copy.find(src.id);
    const std::uint64_t bytes = it == to_copy.end() ? 0 : it->second;
    // `!any` lets the first matching source be named even with 0 bytes. Sources 1, 2 and 3 with 0,
    // 50 and 50 bytes name source 2, as a tie does not replace it.
    if (!any || bytes > most) {
      most = bytes;
      named = src.id;
    }
    any = true;
    total = plus(total, bytes);
    // One source on a spinning disk is enough to use the slower rate for the whole total.
    if (const auto k = spinning->find(src.id); k != spinning->end() && k->second) hard_disk = true;
  }
  if (!any) return std::optional<SharedDisk>();
  auto labels = source_labels(db, job_id);
  if (!labels) return fail(std::move(labels.error()));
  SharedDisk out;
  const auto label = labels->find(named);
  out.source = label == labels->end() ? "source" : label->second;
  out.hard_disk = hard_disk;
  // For 100,000,000,000 bytes this gives 1000 × 1.2 = 1200 seconds on a hard disk and 250 × 1.2 =
  // 300 otherwise.
  const double rate = hard_disk ? 100'000'000.0 : 400'000'000.0;
  const double secs = std::round(static_cast<double>(total) / rate * 1.2);
  // Converting a double outside the target's range is undefined, so both ends are cut off before
  // the cast. The upper bound is written as 2^64 because a double cannot hold the 64-bit maximum
  // exactly.
  out.extra_secs = secs <= 0 ? 0
                   : secs >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(secs);
  return std::optional<SharedDisk>(std::move(out));
}

Result<SpacePlan> build_space_plan(db::JobDatabase& db, std::int64_t job_id,
                                   const std::optional<std::string>& candidate, const VolumeQueries& volumes) {
  auto t = ledger_outcome_totals(db, job_id);
  if (!t) return fail(std::move(t.error()));
  auto run = load_apply_run(db, job_id);
  if (!run) return fail(std::move(run.error()));
  auto u = summary_from(db, job_id, *t, run->has_value());
  if (!u) return fail(std::move(u.error()));
  auto copied = count_and_bytes(db, "SELECT 0, coalesce(sum(size),0) FROM library_files WHERE job_id=?1", job_id);
  if (!copied) return fail(std::move(copied.error()));
  const OutcomeTotal merged = total_of(*t, "merged_into");

  SpacePlan p;
  p.output_bytes = u->kept_bytes;
  // Set-aside files and merged copies are both written to the recovery folder. Files that are
  // duplicate_of another add no bytes here, only their ledger lines in the manifest.
  p.recovery_bytes = plus(u->set_aside_bytes, merged.bytes);
  // 100 kept, 10 set aside, 5 merged and 200 files in give 115 × 288 + 200 × 260 + 4096 = 89,216
  // bytes.
  p.manifest_bytes = plus(plus(times(plus(plus(u->kept, u->set_aside), merged.count), kManifestBytesPerFile),
                               times(u->files_in, kLedgerBytesPerFile)),
                          4096);
  p.peak_bytes = minus(plus(plus(p.output_bytes, p.recovery_bytes), p.manifest_bytes), copied->bytes);
  p.files_in = u->files_in;
  p.files_kept = u->kept;
  p.files_set_aside = u->set_aside;
  p.files_proven = u->proven_copies;
  p.proven_bytes = u->proven_bytes;
  p.unresolved_groups = u->unresolved_groups;

  const std::optional<std::string> folder = candidate ? candidate : u->library;
  // Without a folder the plan still carries its counts and sizes, with library_ok false and no
  // free space.
  if (!folder) return p;
  p.library = *folder;
  // Once the build has started its folder is fixed: a later source inside
  // it must not turn the running build's plan into a refusal.
  if (!*run) {
    if (auto checked = check_library_target(db, job_id, *folder, volumes); !checked) {
      p.library_error = std::move(checked.error());
      return p;
    }
  }
  p.library_ok = true;
  auto found = nearest_existing_ancestor(*folder);
  // The free space then stays none and `enough` stays false, although the folder itself was
  // accepted.
  if (!found) return p;
  // The folder may not exist yet, so its nearest existing ancestor is measured in its place.
  p.free_bytes = free_bytes_at(found->ancestor);
  // Staged bytes lower the need but not peak_bytes, which still reports all that is not yet in
  // library_files.
  const std::uint64_t need = minus(p.peak_bytes, staging_bytes(*folder));
  // One percent passes the 256 MiB minimum only above a need of 25 GiB: 10 GiB gets 256 MiB, 100
  // GiB gets 1 GiB.
  const std::uint64_t margin = std::max(need / 100, kMinMarginBytes);
  // The margin is never 0, so a free space of 0, as when statvfs fails, never counts as enough,
  // even with nothing left to write.
  p.enough = *p.free_bytes >= plus(need, margin);
  auto shared = shared_disk_estimate(db, job_id, found->ancestor, volumes);
  if (!shared) return fail(std::move(shared.error()));
  p.shared_disk = std::move(*shared);
  return p;
}

}  // namespace pm::library
