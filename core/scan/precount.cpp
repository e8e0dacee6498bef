#include "core/scan/precount.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/hashio/hashio.hpp"
#include "core/log.hpp"
#include "core/scan/previous.hpp"
#include "core/sources/names.hpp"
#include "core/zip/reader.hpp"

namespace pm::scan {

std::uint32_t count_size(SizeCounts& counts, std::uint64_t size) {
  auto [it, inserted] = counts.try_emplace(size, 1);
  if (!inserted) it->second = std::min<std::uint32_t>(it->second + 1, 2);
  return it->second;
}

void merge_size_counts(SizeCounts& into, const SizeCounts& from) {
  for (const auto& [size, n] : from) {
    auto [it, inserted] = into.try_emplace(size, std::min<std::uint32_t>(n, 2));
    if (!inserted) it->second = std::min<std::uint64_t>(std::uint64_t{it->second} + n, 2);
  }
}

std::optional<std::vector<ZipMember>> list_zip_members(const std::filesystem::path& path,
                                                       const CountsForSize& counts_for_size, Totals& totals,
                                                       SizeCounts& counts) {
  // Only a root the user named can be a link here: the walk hands on no
  // other link as an archive.
  auto fd = hashio::open_for_reading(path, 0, /*follow_link=*/true);
  if (!fd) {
    totals.add(1, 0);
    return std::nullopt;
  }
  auto archive = zip::Archive::open(fd->get());
  if (!archive) {
    totals.add(1, 0);
    return std::nullopt;
  }
  std::vector<ZipMember> members;
  members.reserve(archive->members().size());
  for (const zip::Member& m : archive->members()) {
    if (m.is_folder()) continue;
    totals.add(1, m.size);
    if (counts_for_size && counts_for_size(m.name)) count_size(counts, m.size);
    members.push_back({m.name, m.size});
  }
  return members;
}

bool member_counts_for_size(std::string_view full_name) {
  const bool in_photos = sources::is_google_photos_folder(full_name).has_value();
  const std::size_t slash = full_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? full_name : full_name.substr(slash + 1);
  const sources::EntryTag tag = sources::classify_name(last, in_photos).tag;
  return tag == sources::EntryTag::media || tag == sources::EntryTag::sidecar;
}

namespace {

// Adds one sighting of each of `sizes` (sorted here) to `counts`, as
// count_size one by one would: one insertion per distinct size into a table
// sized once, instead of a lookup and a growing table per walked file.
void count_sizes(SizeCounts& counts, std::vector<std::uint64_t>& sizes) {
  std::sort(sizes.begin(), sizes.end());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) distinct += i == 0 || sizes[i] != sizes[i - 1];
  counts.reserve(counts.size() + distinct);
  for (std::size_t i = 0; i < sizes.size();) {
    std::size_t j = i + 1;
    while (j < sizes.size() && sizes[j] == sizes[i]) ++j;
    const auto seen = static_cast<std::uint32_t>(std::min<std::size_t>(j - i, 2));
    auto [it, inserted] = counts.try_emplace(sizes[i], seen);
    if (!inserted) it->second = std::min<std::uint32_t>(it->second + seen, 2);
    i = j;
  }
  sizes.clear();
}

std::filesystem::path base_folder_of(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return root;
  return root.parent_path();
}

}  // namespace

SourceTally walk_sources(const std::vector<Source>& roots, const sources::PlaceholderTest& placeholder,
                         const std::function<bool()>& cancelled, const DiskQuery& disk_query, bool keep_entries,
                         const sources::WarmTest& warm) {
  SourceTally tally;
  if (roots.empty()) return tally;
  const sources::ListingPlan plan =
      listing_plan(disk_query ? disk_query(roots.front().path.native()) : std::optional<OsDiskInfo>(), warm);
  // Sizes of walked media and sidecars, counted once the walk is over.
  std::vector<std::uint64_t> sizes;
  for (const Source& root : roots) {
    KeptEntries entries;
    auto walked = sources::walk_source(root.path.native(), placeholder, plan, [&](sources::WalkEntry& e) {
      if (cancelled && cancelled()) return sources::WalkStep::stop;
      KeptEntry kept{e.identity, std::move(e.cls), std::move(e.rel_path), std::move(e.ext), e.size, e.mtime,
                     std::nullopt};
      if (kept.cls.tag == sources::EntryTag::archive) {
        kept.members = list_zip_members(e.path, member_counts_for_size, tally.totals, tally.size_counts);
      } else {
        tally.totals.add(1, e.size);
        if (kept.cls.tag == sources::EntryTag::media || kept.cls.tag == sources::EntryTag::sidecar)
          sizes.push_back(e.size);
      }
      if (keep_entries) entries.push_back(std::move(kept));
      return sources::WalkStep::go_on;
    });
    if (cancelled && cancelled()) {
      SourceTally stopped;
      stopped.cancelled = true;
      return stopped;
    }
    RootListing listing{root.id, base_folder_of(root.path), {}, std::nullopt};
    if (walked && plan.workers < 2 && plan.when_warm >= 2)
      log_line("INFO", fmt::format("pre-count of source {}: {} listing workers (metadata {})", root.id, *walked,
                                   *walked > 0 ? "in memory" : "not found in memory"));
    entries.finish();
    if (walked)
      listing.entries = std::move(entries);
    else
      listing.error = walked.error();
    tally.roots.push_back(std::move(listing));
  }
  count_sizes(tally.size_counts, sizes);
  return tally;
}

Result<Precount> run_precount(db::JobDatabase& db, std::int64_t job_id, const std::vector<DiskGroup>& groups,
                              const ScanOptions& options, ScanToken& token,
                              const std::function<void()>& meanwhile) {
  Precount out;
  if (options.skip_precount) {
    if (meanwhile) meanwhile();
    return out;
  }
  std::vector<SourceTally> tallies(groups.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      threads.emplace_back([&, i] {
        tallies[i] = walk_sources(groups[i].sources, options.placeholder_test,
                                  [&token] { return token.cancelled(); }, options.disk_query,
                                  options.keep_listings, options.warm_listing);
      });
    }
    if (meanwhile) meanwhile();
  }  // every pre-count thread has ended here
  SizeCounts counts;
  Totals totals;
  std::unordered_map<std::int64_t, RootListing> listings;
  for (SourceTally& t : tallies) {
    if (t.cancelled) break;
    if (counts.empty()) counts = std::move(t.size_counts);  // the usual single group: nothing to add up
    else merge_size_counts(counts, t.size_counts);
    totals.add(t.totals.files, t.totals.bytes);
    for (RootListing& r : t.roots) listings.insert_or_assign(r.source_id, std::move(r));
  }
  if (token.cancelled()) return out;  // the scan goes on without any of it
  token.set_totals(totals.files, totals.bytes);
  std::vector<std::int64_t> ids;
  for (const DiskGroup& g : groups)
    for (const Source& s : g.sources) ids.push_back(s.id);
  if (auto r = add_known_sizes(db, job_id, ids, counts); !r) return std::unexpected(r.error());
  out.size_counts = std::move(counts);
  if (options.keep_listings) out.listings = std::move(listings);
  out.totals = totals;
  return out;
}

}  // namespace pm::scan
