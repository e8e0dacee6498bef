#include "core/scan/driver.hpp"

#include <thread>

#include "core/dates/best.hpp"
#include "core/scan/pipeline.hpp"
#include "core/scan/same_size.hpp"
#include "core/scan/store.hpp"
#include "core/takeout/matching.hpp"

namespace pm::scan {
namespace {

bool counts_for_size(std::string_view full_name) {
  const auto slash = full_name.find_last_of('/');
  const auto name = slash == std::string_view::npos ? full_name : full_name.substr(slash + 1);
  const bool in_takeout = sources::is_google_photos_folder(full_name).has_value();
  const auto tag = sources::classify_name(name, in_takeout).tag;
  return tag == sources::EntryTag::media || tag == sources::EntryTag::sidecar;
}

void precount_group(const DiskGroup& group, const ScanOptions& options, PrecountResult& out) {
  for (const auto& source : group.sources) {
    const std::string root = source.path.native();
    const unsigned workers = listing_workers(options.disk_query ? options.disk_query(root) : std::nullopt);
    std::vector<KeptEntry> kept;
    auto walked = sources::walk_source(root, options.placeholder_test, workers, [&](const sources::WalkEntry& e) {
      KeptEntry k{e, std::nullopt};
      if (e.cls.tag == sources::EntryTag::archive) {
        k.members = list_zip_members(e.path, counts_for_size, out.totals, out.counts);
      } else {
        out.totals.add(1, e.size);
        if (e.cls.tag == sources::EntryTag::media || e.cls.tag == sources::EntryTag::sidecar)
          count_size(out.counts, e.size);
      }
      kept.push_back(std::move(k));
      return sources::WalkStep::go_on;
    });
    if (!walked) out.listings[source.id] = RootListing{walked.error()};
    else out.listings[source.id] = RootListing{std::move(kept)};
  }
}

[[nodiscard]] Result<void> recount_sources(db::JobDatabase& db, const std::vector<Source>& sources) {
  for (const auto& s : sources) {
    auto st = db.prepare(
        "UPDATE sources SET placeholder_count = (SELECT count(*) FROM files WHERE source_id=?1 AND "
        "is_placeholder=1), package_count = (SELECT count(*) FROM files WHERE source_id=?1 AND is_package=1), "
        "read_only = read_only OR kind='icloud' OR EXISTS(SELECT 1 FROM files WHERE source_id=?1 AND "
        "(is_package=1 OR is_placeholder=1)) WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, s.id);
    if (auto r = st->run(); !r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

PrecountResult precount_groups(const std::vector<DiskGroup>& groups, const ScanOptions& options) {
  std::vector<PrecountResult> parts(groups.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      try {
        threads.emplace_back([&, i] { precount_group(groups[i], options, parts[i]); });
      } catch (const std::system_error&) {
        precount_group(groups[i], options, parts[i]);  // on this thread instead
      }
    }
  }
  PrecountResult out;
  for (auto& p : parts) {
    merge_size_counts(out.counts, p.counts);
    out.totals.add(p.totals.files, p.totals.bytes);
    out.listings.merge(p.listings);
  }
  return out;
}

Result<ScanTotals> scan_sources(db::JobDatabase& db, std::int64_t job_id, const std::vector<Source>& sources,
                                const ScanOptions& options, ScanToken& token) {
  const auto groups = build_disk_groups(sources, options.volume_key);
  std::vector<std::int64_t> ids;
  for (const auto& s : sources) ids.push_back(s.id);

  std::optional<PrecountResult> pre;
  if (!options.skip_precount) {
    pre = precount_groups(groups, options);
    token.set_totals(pre->totals.files, pre->totals.bytes);
    if (auto r = add_known_sizes(db, job_id, ids, pre->counts); !r) return fail(std::move(r.error()));
    if (token.cancelled()) pre.reset();
  }
  auto previous = load_previous_rows(db, job_id, ids);
  if (!previous) return fail(std::move(previous.error()));
  auto stored = load_disk_profiles(db, job_id);
  if (!stored) return fail(std::move(stored.error()));

  ScanContext ctx(token, options);
  ctx.previous = &*previous;
  ctx.size_counts = pre ? &pre->counts : nullptr;
  PipelineInput input{&groups, pre && options.keep_listings ? &pre->listings : nullptr, &*stored};
  auto ran = run_pipeline(ctx, input, [&](std::vector<ScannedFile>& batch) {
    return store_scanned_files(db, job_id, batch);
  });
  if (!ran) return fail(std::move(ran.error()));
  if (ran->write_error) return fail(std::move(*ran->write_error));

  bool complete = false;
  if (!ran->stopped && !token.cancelled()) {
    auto hashed = hash_same_size_files(db, job_id, token);
    if (!hashed) return fail(std::move(hashed.error()));
    complete = !token.cancelled();
  }
  if (auto r = recount_sources(db, sources); !r) return fail(std::move(r.error()));
  if (auto r = write_disk_profiles(db, ran->measured_profiles, *stored); !r) return fail(std::move(r.error()));
  auto linked = takeout::match_takeout_sidecars(db, job_id);
  if (!linked) return fail(std::move(linked.error()));
  if (auto r = dates::compute_best_dates(db, job_id); !r) return fail(std::move(r.error()));
  auto totals = summarize_scan(db, job_id);
  if (!totals) return fail(std::move(totals.error()));
  totals->takeout_linked = *linked;
  totals->complete = complete;
  return totals;
}

}  // namespace pm::scan
