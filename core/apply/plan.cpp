/*
 * Turns the rows of kept files into copies in the library, in two passes. plan_copy_items loads
 * the sources, the labels and the recorded names, then walks the rows in order and settles for
 * each one a source path, an identity, a destination and whether its bytes are already there; a
 * row that fails leaves an error line and the walk goes on. plan_library_copy hands the planned
 * items to the pipeline through two hooks, one that copies and one that records. Both passes add
 * to the same error list, which is sorted by row at the end. The set of taken names ties the rows
 * together: each choice is entered before the next row is looked at.
 */
#include "core/apply/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "core/apply/copy_item.hpp"
#include "core/fs/write.hpp"
#include "core/hash/hash.hpp"
#include "core/library/paths.hpp"
#include "core/organize/event_names.hpp"
#include "core/repair/enrich.hpp"
#include "core/scan/light_key.hpp"
#include "core/scan/location.hpp"
#include "core/sources/source.hpp"

namespace pm::apply {
namespace {

// A source that is a single file (an archive) has its folder as root.
std::filesystem::path source_root_of(const std::filesystem::path& path) {
  // Follows links, so a link to an archive counts as a file too: "/in/a.zip" gives "/in", while
  // "/in/photos" stays as it is. A path that cannot be examined is returned unchanged.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path.parent_path();
  return path;
}

// What lies at a library path below the library folder's handle; a final
// link is never followed.
struct Occupant {
  enum class Kind { none, skip, file } kind = Kind::none;
  std::uint64_t size = 0;
};

// The flag makes st describe a final link itself and not what it points to, so a link fails the
// regular-file test below and its name is passed over.
Occupant occupant_at(int library, const std::string& dest_path) {
  struct stat st {};
  if (::fstatat(library, dest_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {Occupant::Kind::skip};  // a folder, a link, or nothing to adopt
  return {Occupant::Kind::file, static_cast<std::uint64_t>(st.st_size)};
}

// The size and BLAKE3 a copy of the row must have, computed once per row
// and only when a file already lies at one of its candidates.
struct Expected {
  std::uint64_t size = 0;
  std::string blake3;
};

// The order of the cases matters: an enriched copy differs from its source, so neither the scanned
// size nor the scanned digest would describe it. Only when no enrichment results do the source's
// own bytes count, and those are read in full only if the scan left a light key in place of a
// BLAKE3.
Result<Expected> expected_bytes(const CopyPlanItem& item, const repair::EnrichmentInputs& inputs,
                                hashio::ZipArchiveCache& zip_cache) {
  if (item.enrich_in_place) {
    auto enriched = repair::enrich_metadata(
        repair::EnrichSource{item.identity, item.source_path, item.zip_entry, item.file_id, item.size}, inputs,
        zip_cache);
    if (!enriched) return fail(std::move(enriched.error()));
    // An empty result is not an error: the copy will be the plain source, so control falls through
    // to the scan identity.
    if (*enriched) return Expected{(*enriched)->size, std::move((*enriched)->library_blake3)};
  }
  if (item.identity.kind == hashio::ScanIdentity::Kind::light) {
    auto hashed = hashio::hash_source_item(
        hashio::SourceItem{item.identity, item.source_path, item.zip_entry, item.size}, zip_cache,
        &read::format_light_key);
    if (!hashed) return fail(std::move(hashed.error().text));
    return Expected{item.size, std::move(*hashed)};
  }
  return Expected{item.size, item.identity.text};
}

// The names the library records or this plan chose, compared folded (Unicode
// lower case of the NFC form). Each is kept as 128 bits of the BLAKE3 of its
// folded form, about 40 bytes a name where a string node takes over 100 in
// a plan of a million files; names that fold alike still meet exactly, and
// a digest collision, never expected, would only push a file to a number.
class TakenNames {
 public:
  // Counts on top of the names already held: with 500 recorded and 200 rows to plan, room is made
  // for 700.
  void reserve_more(std::size_t n) { keys_.reserve(keys_.size() + n); }
  bool contains(std::string_view dest) const { return keys_.contains(key_of(dest)); }
  void insert(std::string_view dest) { keys_.insert(key_of(dest)); }

 private:
  struct Key {
    std::uint64_t a = 0, b = 0;
    bool operator==(const Key&) const = default;
  };
  // The key is already part of a digest, so its first half spreads well enough to pick a bucket;
  // equality still compares both halves.
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.a); }
  };
  // Both contains and insert go through here, so a name is folded the same way when stored and
  // when looked up.
  static Key key_of(std::string_view dest) {
    const std::string folded = organize::name_fold_key(dest);
    const auto d = hash::blake3({reinterpret_cast<const std::uint8_t*>(folded.data()), folded.size()});
    Key k;
    std::memcpy(&k.a, d.data(), 8);
    std::memcpy(&k.b, d.data() + 8, 8);
    return k;
  }
  std::unordered_set<Key, KeyHash> keys_;
};

// The library folder, opened once through the checked walk; candidates are
// looked up below it by their library path.
io::UniqueFd open_library_folder(const WritableRoots& roots, const std::filesystem::path& library_root) {
  // Gives an empty handle when the library folder does not exist yet or is not a folder. The
  // planner then takes candidates as unoccupied on disk and relies on the taken names alone.
  auto t = check_target(roots, library_root);
  if (!t || !t->exists || t->type != S_IFDIR) return io::UniqueFd();
  // O_PATH is enough because the handle serves only as the base for lookups. O_NOFOLLOW with
  // O_DIRECTORY makes the open fail if the last component has become a link since the check.
  return io::UniqueFd(::openat(t->folder.get(), t->name().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::string file_error_line(const library::CopyPlanRow& row, const std::filesystem::path& source_path,
                            std::string_view message) {
  return library::error_line_text(source_path, row.zip_entry, message);
}

Result<PlannedCopies> plan_copy_items(db::JobDatabase& conn, std::int64_t job_id, const CopyPlanSetup& setup,
                                      std::span<const library::CopyPlanRow> rows) {
  const CopyWorkersSetup& w = setup.workers;
  if (w.pause && w.pause->cancelled()) return fail("paused");
  if (!w.roots) return fail("the copy plan has no writable roots");
  const WritableRoots& roots = *w.roots;
  io::Sys& sys = w.sys ? *w.sys : io::posix_sys();
  // Static, so the reference below stays valid for the whole call. It holds no facts, which keeps
  // enrich_in_place false for every row.
  static const repair::EnrichmentInputs kNoEnrichment;
  const repair::EnrichmentInputs& inputs = setup.enrichment ? *setup.enrichment : kNoEnrichment;

  auto labels = source_labels(conn, job_id);
  if (!labels) return fail(std::move(labels.error()));
  auto sources = load_sources(conn, job_id);
  if (!sources) return fail(std::move(sources.error()));
  // One root per source, shared by pointer among all items of that source, so that a large plan
  // does not repeat the path in each item.
  std::unordered_map<std::int64_t, SharedRoot> source_roots;
  for (const Source& s : *sources)
    source_roots.emplace(s.id, std::make_shared<const std::filesystem::path>(source_root_of(s.path)));

  TakenNames taken;
  {
    // Names count as taken even if their file is gone from the disk. UNION ALL may give a name
    // twice, which the set absorbs.
    auto st = conn.prepare(
        "SELECT dest_path FROM library_files WHERE job_id=?1 UNION ALL "
        "SELECT dest_path FROM library_extras WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](db::Statement& s) { taken.insert(s.text(0)); });
    if (!walked) return fail(std::move(walked.error()));
  }

  PlannedCopies out;
  // Sized once: a doubling vector holds both arrays at its last growth.
  out.items.reserve(rows.size());
  taken.reserve_more(rows.size());
  // Folders already made in this run, so that create_folders is called once per folder and not
  // once per file. A folder that failed is not entered, so the next row that needs it tries again.
  std::unordered_set<std::string> made_folders;
  const io::UniqueFd library = open_library_folder(roots, w.library_root);
  const int folder = library.get();
  hashio::ZipArchiveCache zip_cache;
  for (std::uint64_t row_index = 0; row_index < rows.size(); ++row_index) {
    const library::CopyPlanRow& row = rows[row_index];
    const auto root = source_roots.find(row.source_id);
    const std::filesystem::path source_root = root != source_roots.end() ? *root->second : std::filesystem::path();
    CopyPlanItem item;
    item.row_index = row_index;
    item.file_id = row.id;
    item.source_id = row.source_id;
    item.source_path = files::join_source_path(source_root, row.rel_path).native();
    item.zip_entry = row.zip_entry;
    item.size = static_cast<std::uint64_t>(row.size);
    item.healthy = row.healthy;
    if (root != source_roots.end()) item.source_root = root->second;
    // Reads item.source_path when called, so it may be used only after that field is set above.
    const auto error = [&](std::string_view message) {
      out.errors.push_back({row_index, file_error_line(row, item.source_path, message)});
    };
    if (!row.blake3 && !row.light_key) {
      error("no BLAKE3 from the scan");
      continue;
    }
    // A full BLAKE3 wins over a light key when the row has both, which spares expected_bytes a
    // read of the source.
    item.identity = row.blake3 ? hashio::ScanIdentity::blake3(*row.blake3) : hashio::ScanIdentity::light(*row.light_key);
    const auto label = labels->find(row.source_id);
    const NamingInput naming{row.id, label != labels->end() ? label->second : "source", row.rel_path, row.zip_entry,
                             row.date};
    const std::string dest = setup.layout ? setup.layout(naming) : month_destination(naming);
    const auto full = library::join_library_path(w.library_root, dest);
    if (!full) {
      error(fmt::format("unsafe library path: {}", dest));
      continue;
    }
    if (const auto parent = full->parent_path(); !parent.empty() && !made_folders.contains(parent.native())) {
      if (auto made = create_folders(roots, parent, sys); !made) {
        error(fmt::format("cannot create folder: {}", made.error()));
        continue;
      }
      made_folders.insert(parent.native());
    }
    const auto facts = inputs.facts.find(row.id);
    // The order of the tests matters: facts is dereferenced only once it is known to be found, and
    // the enrichment plan is asked for only for healthy JPEG files. A file above kMaxEnrichBytes
    // is copied as it is.
    item.enrich_in_place = row.healthy && facts != inputs.facts.end() && repair::is_jpeg_ext(facts->second.ext) &&
                           repair::plan_file_enrichment(inputs, row.id) && item.size <= repair::kMaxEnrichBytes;

    // The first free name, or the first holding exactly the expected bytes.
    std::optional<Result<Expected>> expected;
    std::optional<std::string> chosen;
    // The first round tries the plain name, and numbering starts at 2. Each `continue` below moves
    // on to the next number.
    for (std::uint64_t n = 1; n <= kMaxCandidates; ++n) {
      std::string candidate = n == 1 ? dest : library::numbered_path(dest, n);
      const auto path = library::join_library_path(w.library_root, candidate);
      if (!path) continue;
      // Comes before the look at the disk: a file lying at a taken name belongs to another row and
      // must not be adopted for this one, even if its bytes are equal.
      if (taken.contains(candidate)) continue;
      const Occupant there = folder >= 0 ? occupant_at(folder, candidate) : Occupant{};
      if (there.kind == Occupant::Kind::skip) continue;
      if (there.kind == Occupant::Kind::none) {
        item.dest_path = std::move(candidate);
        item.target = path->native();
        // Copied from the item because candidate has just been moved from.
        chosen = item.dest_path;
        break;
      }
      if (!expected) expected = expected_bytes(item, inputs, zip_cache);
      // Without the expected bytes no occupied name can be judged, so the search ends; the cause
      // is reported after the loop.
      if (!*expected) break;
      // The cheap test first: a file of another size cannot match, so it is not read.
      if (there.size != (*expected)->size) continue;
      auto digest = hashio::hash_file(*path, /*unbuffered=*/false, /*with_sha256=*/false);
      // A file that cannot be read counts as different: it is left alone and the next number is
      // tried.
      if (!digest || digest->blake3 != (*expected)->blake3) continue;
      item.dest_path = std::move(candidate);
      item.target = path->native();
      item.already_present = true;
      chosen = item.dest_path;
      break;
    }
    // Tested before `chosen`, which is empty in this case too; otherwise the row would be reported
    // as having no free name instead of the real cause.
    if (expected && !*expected) {
      error(expected->error());
      continue;
    }
    if (!chosen) {
      error("no free name");
      continue;
    }
    // Also set for a new copy when an occupied name was met on the way. If the first name was
    // free, nothing was computed and the field is left alone.
    if (expected) item.expected_blake3 = (*expected)->blake3;
    if (!item.already_present) {
      // An interrupted write left its partial file: the copy starts afresh.
      const std::string partial = item.dest_path + std::string(kPartialSuffix);
      struct stat st {};
      // Without a folder handle the partial file cannot be looked for, so removal is requested in
      // any case.
      if (folder < 0 || ::fstatat(folder, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (auto removed = remove_partial_file(roots, item.target, sys); !removed) return fail(std::move(removed.error()));
    }
    // Must come before the move below, which empties item.dest_path.
    taken.insert(item.dest_path);
    out.items.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<std::string>> plan_library_copy(db::JobDatabase& conn, std::int64_t job_id,
                                                   const CopyPlanSetup& setup,
                                                   std::span<const library::CopyPlanRow> rows) {
  auto planned = plan_copy_items(conn, job_id, setup, rows);
  if (!planned) return fail(std::move(planned.error()));
  // A reference into the plan: the record hook appends copy errors to the same list, so `planned`
  // has to live until the texts are taken.
  std::vector<library::ErrorLine>& errors = planned->errors;
  if (setup.not_planned)
    for (const library::ErrorLine& e : errors) setup.not_planned(rows[e.row_index]);

  static const repair::EnrichmentInputs kNoEnrichment;
  const repair::EnrichmentInputs& inputs = setup.enrichment ? *setup.enrichment : kNoEnrichment;
  const CopyWorkersSetup& w = setup.workers;
  CopyHooks<library::ItemCopyResult> hooks;
  // Gets no database connection, since it runs on the writers. w.roots is known to be set, because
  // planning fails without it.
  hooks.copy = [&](const CopyPlanItem& item, WriterContext& writer) {
    return copy_plan_item(item, *w.roots, w.library_root, inputs, writer, setup.staged);
  };
  // row_index leads back from the item to its row, and goes along so that an error can be put in
  // its place in the order.
  hooks.record = [&](const CopyPlanItem& item,
                     library::ItemCopyResult&& result) -> Result<std::optional<RecordedCopy>> {
    return library::copy_into_library(conn, job_id, rows[item.row_index], item.identity, item.source_path,
                                      item.dest_path, std::move(result), errors, item.row_index);
  };
  auto written = run_copy_workers(conn, job_id, w, planned->items, hooks, setup.progress);
  if (!written) return fail(std::move(written.error()));
  // The flag alone is not enough: if it was set after the last item was written, the phase is
  // complete and its error lines are returned.
  if (*written < planned->items.size() && w.pause && w.pause->cancelled()) return fail("paused");
  // Planning errors for rows 2 and 9 followed by a copy error for row 5 become 2, 5, 9. Stable, so
  // several lines of one row keep the order they were added in.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const library::ErrorLine& a, const library::ErrorLine& b) { return a.row_index < b.row_index; });
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (library::ErrorLine& e : errors) texts.push_back(std::move(e.text));
  return texts;
}

}  // namespace pm::apply
