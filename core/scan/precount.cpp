#include "core/scan/precount.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/hash/stream.hpp"
#include "core/base/log.hpp"
#include "core/scan/previous.hpp"
#include "core/sources/names.hpp"
#include "core/archive/zip.hpp"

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

// Counts walked sizes on a thread of its own while the walk goes on: the
// table's nodes are allocated, and their fresh pages touched, while the
// listing workers still bound the walk, instead of on the walk's own thread
// once the listing is over (on virtual machines the first touch of a page
// costs 12-20 us; a table of 100,000 sizes cost the end of the pre-count
// 10-25 ms). Sizes go over in blocks; emptied blocks come back for reuse.
class SizeCounter {
 public:
  SizeCounter() { block_.reserve(kBlock); }
  SizeCounter(const SizeCounter&) = delete;
  SizeCounter& operator=(const SizeCounter&) = delete;
  ~SizeCounter() { (void)finish(); }

  void add(std::uint64_t size) {
    block_.push_back(size);
    if (block_.size() == kBlock) hand_over();
  }

  // Every size added so far, counted (each count at most 2).
  SizeCounts finish() {
    if (!thread_.joinable()) {
      // A walk of fewer sizes than a block, or without a thread to spare.
      if (!block_.empty()) full_.push_back(std::move(block_));
      block_.clear();
      run_until_empty();
      return std::move(counts_);
    }
    if (!block_.empty()) hand_over();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return std::move(counts_);
  }

 private:
  static constexpr std::size_t kBlock = 4096;

  void hand_over() {
    std::vector<std::uint64_t> next;
    {
      std::lock_guard lock(mu_);
      full_.push_back(std::move(block_));
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    cv_.notify_one();
    next.reserve(kBlock);
    block_ = std::move(next);
    if (!thread_.joinable() && !count_here_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        count_here_ = true;  // no thread to spare: the blocks are counted here
      }
    }
    if (count_here_) run_until_empty();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !full_.empty(); });
      if (full_.empty()) return;  // done, and nothing left
      std::vector<std::uint64_t> block = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      for (std::uint64_t size : block) count_size(counts_, size);
      block.clear();
      lock.lock();
      spare_.push_back(std::move(block));
    }
  }

  // Without a counting thread: every waiting block, on the caller's thread.
  void run_until_empty() {
    while (!full_.empty()) {
      for (std::uint64_t size : full_.front()) count_size(counts_, size);
      full_.pop_front();
    }
  }

  std::vector<std::uint64_t> block_;  // being filled by the walk
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint64_t>> full_;
  std::vector<std::vector<std::uint64_t>> spare_;
  bool done_ = false;
  bool count_here_ = false;
  SizeCounts counts_;  // the counting thread's alone until it is joined
  std::thread thread_;
};

std::filesystem::path base_folder_of(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return root;
  return root.parent_path();
}

// One folder's share of the tally, made on the thread that listed it.
struct FolderTally final : sources::FolderWork {
  std::vector<KeptEntry> entries;  // empty without keep_entries
  std::size_t handed = 0;          // entries the walk handed on
  Totals totals;
  std::vector<std::uint64_t> sizes;  // of media and sidecars
  SizeCounts member_counts;          // of archive members that count
};

std::unique_ptr<sources::FolderWork> tally_folder(std::vector<sources::WalkEntry>& walked, bool keep_entries) {
  auto out = std::make_unique<FolderTally>();
  out->handed = walked.size();
  if (keep_entries) out->entries.reserve(walked.size());
  for (sources::WalkEntry& e : walked) {
    KeptEntry kept{e.identity, std::move(e.cls), std::move(e.rel_path), std::move(e.ext), e.size, e.mtime,
                   std::nullopt};
    if (kept.cls.tag == sources::EntryTag::archive) {
      kept.members = list_zip_members(e.path, member_counts_for_size, out->totals, out->member_counts);
    } else {
      out->totals.add(1, e.size);
      if (kept.cls.tag == sources::EntryTag::media || kept.cls.tag == sources::EntryTag::sidecar)
        out->sizes.push_back(e.size);
    }
    if (keep_entries) out->entries.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

SourceTally walk_sources(const std::vector<Source>& roots, const sources::PlaceholderTest& placeholder,
                         const std::function<bool()>& cancelled, const DiskQuery& disk_query, bool keep_entries,
                         const sources::WarmTest& warm, const sources::OwnFolders& own) {
  SourceTally tally;
  if (roots.empty()) return tally;
  const sources::ListingPlan plan =
      listing_plan(disk_query ? disk_query(roots.front().path.native()) : std::optional<OsDiskInfo>(), warm);
  // Sizes of walked media and sidecars; archive members are counted into
  // the tally on this thread, and the two meet once the walk is over.
  SizeCounter sizes;
  // Each folder is classified, kept and tallied where it was listed; here
  // it only joins the listing, in walk order.
  const sources::FolderPrepare prepare = [keep_entries](std::vector<sources::WalkEntry>& walked) {
    return tally_folder(walked, keep_entries);
  };
  for (const Source& root : roots) {
    KeptEntries entries;
    const sources::FolderTake take = [&](std::unique_ptr<sources::FolderWork> work) {
      auto& folder = static_cast<FolderTally&>(*work);
      // Looked at once per entry, as if each were handed on alone.
      for (std::size_t i = 0; i < folder.handed; ++i)
        if (cancelled && cancelled()) return sources::WalkStep::stop;
      tally.totals.add(folder.totals.files, folder.totals.bytes);
      for (std::uint64_t size : folder.sizes) sizes.add(size);
      if (!folder.member_counts.empty()) merge_size_counts(tally.size_counts, folder.member_counts);
      entries.append(std::move(folder.entries));
      return sources::WalkStep::go_on;
    };
    auto walked = sources::walk_source_folders(root.path.native(), placeholder, plan, prepare, take, own);
    if (cancelled && cancelled()) {
      SourceTally stopped;
      stopped.cancelled = true;
      return stopped;
    }
    RootListing listing{root.id, base_folder_of(root.path), {}, std::nullopt};
    if (walked && plan.workers < 2 && plan.when_warm >= 2)
      log_line("INFO", fmt::format("pre-count of source {}: {} listing workers (metadata {})", root.id, *walked,
                                   *walked > 0 ? "in memory" : "not found in memory"));
    if (walked)
      listing.entries = std::move(entries);
    else
      listing.error = walked.error();
    tally.roots.push_back(std::move(listing));
  }
  SizeCounts walked = sizes.finish();
  merge_size_counts(walked, tally.size_counts);
  tally.size_counts = std::move(walked);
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
                                  options.keep_listings, options.warm_listing, options.own_folders);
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
