/*
 * Decides where files go under the recovery folder and what each still needs. For a primary, the
 * code gathers the files of its asset, refuses if one of them is the kept copy of others, and
 * gives each member a step: already planned, already covered, already placed, or a new copy. A new
 * copy gets its path by trying numbered names until one is free or already holds the same bytes.
 * The planner carries the state between calls: names in use, paths by file id, and the labels and
 * roots of the sources.
 */
#include "core/recovery/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/base/safe_name.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/write.hpp"
#include "core/library/paths.hpp"
#include "core/organize/event_names.hpp"
#include "core/scan/light_key.hpp"
#include "core/scan/location.hpp"

namespace pm::recovery {
namespace {

constexpr std::uint64_t kMaxNames = 100'000;

hashio::IoError other(std::string text) { return hashio::IoError{hashio::ErrorKind::other, std::move(text)}; }

// `none` lets the path be used, `skip` means something other than a regular file holds it, and
// `file` means a regular file of `size` bytes does, which may turn out to have the same content.
struct Occupant {
  enum class Kind { none, skip, file } kind = Kind::none;
  std::uint64_t size = 0;
};

// What lies at `path`, never following a final link: read under the
// folder handle the walk from "/" ended on.
Occupant occupant_of(const std::filesystem::path& path) {
  auto t = resolve_path(path, /*follow_last=*/false);
  if (!t || !t->exists || !t->in_folder()) return {};
  if (t->type == S_IFDIR || t->type == S_IFLNK) return {Occupant::Kind::skip};
  struct stat st {};
  if (::fstatat(t->folder.get(), t->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {Occupant::Kind::skip};
  return {Occupant::Kind::file, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

// Tries the mirrored source path, then its numbered forms from 2 up, and takes the first that is
// not `avoid`, in use in the planner, recorded for the job or occupied by other content. Only on
// success is the path reserved and the copy's destination filled in.
hashio::IoResult<void> choose_recovery_path(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                            const WritableRoots& roots, RecoveryCopy& copy,
                                            std::optional<std::string_view> avoid) {
  const FileRow& f = copy.file;
  if (!f.blake3 && !f.light_key)
    return std::unexpected(hashio::IoError{hashio::ErrorKind::invalid_data,
                                           fmt::format("file {} has no BLAKE3 from the scan", f.id)});
  const auto label = planner.labels.find(f.source_id);
  const std::string base =
      fmt::format("{}/{}", kRecoveryFolder,
                  organize::source_mirror_path(label != planner.labels.end() ? label->second : "source", f.rel_path,
                                               f.zip_entry));
  // Absent for a file known only by its light key. The source is then hashed at most once, and
  // only when an occupant of equal size has to be compared.
  std::optional<std::string> expected = f.blake3;
  for (std::uint64_t n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = n == 1 ? base : library::numbered_path(base, n);
    const auto full = library::join_library_path(planner.library_root, candidate);
    if (!full) return std::unexpected(other(fmt::format("unsafe recovery path {}", candidate)));
    if (avoid && candidate == *avoid) continue;
    // Compared folded, since names that differ only in letter case or composition could end up as
    // one file.
    const std::string folded = organize::name_fold_key(candidate);
    if (planner.used_names.contains(folded)) continue;
    auto recorded = db::library_path_taken(conn, job_id, candidate);
    if (!recorded) return std::unexpected(other(std::move(recorded.error())));
    if (*recorded) continue;

    std::optional<std::string> existing;
    const Occupant there = occupant_of(*full);
    if (there.kind == Occupant::Kind::skip) continue;
    if (there.kind == Occupant::Kind::file) {
      if (there.size != static_cast<std::uint64_t>(f.size)) continue;
      if (!expected) {
        const hashio::SourceItem item{hashio::ScanIdentity::light(*f.light_key), copy.source_path, f.zip_entry,
                                      static_cast<std::uint64_t>(f.size)};
        auto hashed = hashio::hash_source_item(item, planner.zip_cache, &read::format_light_key);
        if (!hashed) return std::unexpected(std::move(hashed.error()));
        expected = std::move(*hashed);
      }
      auto digest = hashio::hash_file(*full, /*unbuffered=*/false, /*with_sha256=*/false);
      // An occupant that cannot be hashed counts as different content, and the next number is
      // tried.
      if (!digest || digest->blake3 != *expected) continue;
      existing = std::move(digest->blake3);
    } else {
      if (auto made = create_folders(roots, full->parent_path(), planner.system()); !made)
        return std::unexpected(other(std::move(made.error())));
      if (auto removed = remove_partial_file(roots, *full, planner.system()); !removed)
        return std::unexpected(other(std::move(removed.error())));
    }
    // Reserved only now, so rejected candidates are not used up. `planned` keeps the unfolded
    // path, which apply_file looks up by file id.
    planner.used_names.insert(folded);
    planner.planned[f.id] = candidate;
    copy.dest_path = candidate;
    copy.destination = *full;
    copy.existing_blake3 = std::move(existing);
    return {};
  }
  return std::unexpected(other(fmt::format("no free name for {}", base)));
}

Result<RecoveryStep> plan_recovery_copy(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                        const WritableRoots& roots, const FileRow& file, bool merged_copy,
                                        std::optional<std::int64_t> target) {
  RecoveryCopy copy;
  copy.target_file_id = target;
  copy.file = file;
  const auto root = planner.source_roots.find(file.source_id);
  const std::filesystem::path base = root != planner.source_roots.end() ? root->second : std::filesystem::path();
  copy.source_path = files::join_source_path(base, file.rel_path);
  if (root != planner.source_roots.end()) copy.source_root = root->second;
  copy.merged_copy = merged_copy;
  auto chosen = choose_recovery_path(planner, conn, job_id, roots, copy);
  if (chosen) return RecoveryStep(CopyStep{std::move(copy)});
  // Choosing a path reads the source only when there is no BLAKE3, so only then can the error lie
  // with the source. For a set-aside file that becomes a step to record and the other members go
  // on; a merged copy, or an error of another kind, fails the call.
  if (!merged_copy && !file.blake3 && hashio::is_unreadable_source(chosen.error(), copy.source_path, copy.source_root))
    return RecoveryStep(ReadFailedStep{std::move(chosen.error().text), file.id});
  return fail(std::move(chosen.error().text));
}

Result<std::vector<RecoveryStep>> apply_file(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                             const WritableRoots& roots, std::int64_t primary_id) {
  std::optional<std::int64_t> asset_id;
  {
    auto st = conn.cached("SELECT asset_id FROM files WHERE id=?1 AND job_id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, primary_id).bind(2, job_id);
    auto row = st->query_one([](db::Statement& s) { return s.opt_int64(0); });
    if (!row) return fail(std::move(row.error()));
    // There are two levels of optional: no row is an error, while a row with a null asset_id is a
    // file without an asset.
    if (!*row) return fail(fmt::format("no file {} in job {}", primary_id, job_id));
    asset_id = **row;
  }
  std::vector<FileRow> members;
  {
    // Without an asset this gives just the primary. `id<>?2` is 0 for the primary and 1 for the
    // rest, so with primary 7 and members 3 and 9, file 7 comes first and the others follow by
    // path.
    auto st = conn.prepare(
        "SELECT id, source_id, rel_path, zip_entry, blake3, light_key, size FROM files\n"
        "  WHERE job_id=?1 AND (id=?2 OR (?3 IS NOT NULL AND asset_id=?3))\n"
        "  ORDER BY id<>?2, rel_path, zip_entry");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id).bind(2, primary_id).bind_opt(3, asset_id);
    auto walked = st->for_each_row([&](db::Statement& s) {
      members.push_back(FileRow{s.int64(0), s.int64(1), std::string(s.text(2)), std::string(s.text(3)),
                                s.opt_text(4), s.opt_text(5), s.int64(6)});
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  // The whole asset is checked before the first step is made, because planning a copy already
  // creates folders and reserves names.
  for (const FileRow& m : members) {
    auto st = conn.cached(
        "SELECT count(*) FROM ledger WHERE target_file_id=?1 AND outcome IN ('duplicate_of','merged_into')");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, m.id);
    auto n = st->query_one([](db::Statement& s) { return s.int64(0); });
    if (!n) return fail(std::move(n.error()));
    if (n->value_or(0) > 0)
      return fail(fmt::format("file {} is the kept copy of {} other file(s); it is never set aside", m.id, **n));
  }
  std::vector<RecoveryStep> steps;
  for (const FileRow& m : members) {
    auto ledger = db::load_outcome(conn, m.id);
    if (!ledger) return fail(std::move(ledger.error()));
    const std::optional<std::int64_t> target = *ledger ? (*ledger)->target_file_id : std::nullopt;
    // A path the planner already holds is looked at first, so a member met again in the same pass
    // does not get a second copy.
    if (const auto planned = planner.planned.find(m.id); planned != planner.planned.end()) {
      steps.push_back(SetAsideStep{target, planned->second, m.id});
      continue;
    }
    if (*ledger && (*ledger)->outcome == db::LedgerOutcome::duplicate_of) {
      steps.push_back(DoneStep{StepOutcome{"byte-identical to a kept file; no copy needed", std::nullopt, m.id, 0,
                                           false}});
      continue;
    }
    auto placed = db::library_path_of_file(conn, m.id);
    if (!placed) return fail(std::move(placed.error()));
    if (*placed) {
      // The slash is part of the test, so a folder whose name merely begins like the recovery
      // folder's does not match. A member placed elsewhere in the library fails the whole primary.
      if (!(*placed)->starts_with(fmt::format("{}/", kRecoveryFolder)))
        return fail(fmt::format("file {} is in the library as a kept file ({})", m.id, **placed));
      steps.push_back(SetAsideStep{target, **placed, m.id});
      continue;
    }
    auto step = plan_recovery_copy(planner, conn, job_id, roots, m, false, target);
    if (!step) return fail(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

}  // namespace pm::recovery
