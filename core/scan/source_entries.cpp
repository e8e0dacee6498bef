/*
 * Feeds one disk group's files to the scan, then settles a disk profile for each of its sources.
 * Entries come from the pre-count's listing or from a fresh walk, and both ways lead through
 * scan_entry. A source that cannot be opened becomes one unreadable record, and the next source
 * follows. Buffered items and records are flushed before the probe, and the senders are dropped
 * last.
 */
#include "core/scan/source_entries.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace pm::scan {

ScannedFile other_entry(std::int64_t source_id, std::string_view error) {
  ScannedFile f;
  f.source_id = source_id;
  f.kind = FileKind::other;
  f.verdict = Verdict{Outcome::unreadable, fmt::format("cannot open source: {}", error)};
  return f;
}

void scan_source_entries(ScanContext& ctx, const GroupJob& job) {
  GroupContext g(ctx, *job.reads);
  for (const auto& source : job.group->sources) {
    const std::string root = source.path.native();
    ctx.token.set_current_source(text::lossy_utf8(root));
    const RootListing* listing = nullptr;
    // A source missing from the listings is walked, as every source is when the map is null.
    if (job.listings)
      if (auto it = job.listings->find(source.id); it != job.listings->end()) listing = &it->second;
    // Set when scan_entry answers true: it ends this source's loop or walk, and then the loop over
    // the remaining sources too.
    bool stop = false;
    if (listing) {
      if (listing->error) {
        g.records.add(other_entry(source.id, *listing->error));
        continue;
      }
      for (const auto& kept : listing->entries) {
        sources::WalkEntry entry{kept.identity, kept.rel_path,
                                 join_source_path(listing->base_folder.native(), kept.rel_path), kept.ext, kept.cls,
                                 kept.size, kept.mtime};
        if (scan_entry(g, source, entry, kept.members ? &*kept.members : nullptr)) {
          stop = true;
          break;
        }
      }
    } else {
      auto walked = sources::walk_source(
          root, ctx.options.placeholder_test, 0,
          [&](const sources::WalkEntry& e) {
            if (scan_entry(g, source, e, nullptr)) {
              stop = true;
              return sources::WalkStep::stop;
            }
            return sources::WalkStep::go_on;
          },
          ctx.options.own_folders);
      if (!walked) g.records.add(other_entry(source.id, walked.error()));
    }
    if (stop) break;
  }

  // What was handed on reaches the pool and the writer before the probe
  // reads the disk, also after a cancel.
  (void)g.items.flush();
  g.records.flush();

  // The probe runs after a cancel too: what was read so far still tells the
  // disk's kind.
  if (job.measured_profiles && job.measured_mutex && !job.group->sources.empty()) {
    const auto& os = job.os_disk;
    ProbeResult probe;
    // The candidates are read only without an answer from the system; otherwise decide_profile
    // gets a default ProbeResult.
    if (!os) probe = probe_group(g.probe_candidates.list(), [](const std::string& p, std::uint64_t off) {
      return probe_read(p, off);
    });
    std::map<std::int64_t, DiskProfile> made;
    for (const auto& source : job.group->sources) {
      std::optional<StoredDiskProfile> stored;
      if (job.stored_profiles)
        if (auto it = job.stored_profiles->find(source.id); it != job.stored_profiles->end()) stored = it->second;
      made[source.id] = decide_profile(os, probe, stored);
    }
    std::lock_guard lock(*job.measured_mutex);
    // merge leaves a profile already held for the same source id in place. The profiles are made
    // before the lock is taken, so the mutex covers just this step.
    job.measured_profiles->merge(made);
  }
  ctx.items.drop_sender();
  ctx.records.drop_sender();
}

}  // namespace pm::scan
