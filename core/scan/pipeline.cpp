#include "core/scan/pipeline.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/fingerprint_job.hpp"
#include "core/sidestore/match_index.hpp"

namespace pm::scan {

namespace {

// The probe index of this scan, appending partners to the side store and
// knowing the job's photos from earlier scans as candidates.
std::shared_ptr<sidestore::MatchIndex> side_store_index(sidestore::SideStoreHandle& side) {
  auto index = std::make_shared<sidestore::MatchIndex>(sidestore::MatchSettings{}, side.writer);
  std::lock_guard lock(side.mu);
  for (const auto& c : side.candidates)
    if (auto probe = sidestore::build_match_probe(c)) index->enter_known(*probe);
  return index;
}

}  // namespace

std::size_t adaptive_threshold(std::size_t pool_threads) { return std::max<std::size_t>(pool_threads / 2, 1); }

Result<PipelineResult> run_pipeline(ScanContext& ctx, const PipelineInput& input, const BatchWriter& write_batch) {
  PipelineResult out;
  std::mutex measured_mutex;
  const std::size_t pool_size = ctx.options.pool_threads && *ctx.options.pool_threads > 0
                                    ? *ctx.options.pool_threads
                                    : std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threshold = adaptive_threshold(pool_size);
  if (!ctx.match_index && ctx.options.side_store) ctx.match_index = side_store_index(*ctx.options.side_store);
  FingerprintContext fingerprint;
  fingerprint.decode_budget = &ctx.decode_budget;
  fingerprint.read_budget = &ctx.read_budget;
  fingerprint.max_decode_need = std::max<std::uint64_t>(ctx.options.decode_limit, 1);
  fingerprint.match_index = ctx.match_index;
  fingerprint.writer = ctx.to_writer;

  // Whatever needs no decode (videos, photos that are not decoded, other
  // files) costs less to finish on the reading thread than a hand-off to
  // the pool; decodable photos and Takeout JSON still go to the pool.
  ctx.finish_here = [&fingerprint](ReadItem& item) {
    if (item.is_json || (item.record.kind == FileKind::photo && fingerprint_decodes(item.record.ext)))
      return false;
    fingerprint_file(std::move(item), false, fingerprint);
    return true;
  };

  std::vector<GroupJob> jobs;
  for (const auto& group : *input.groups)
    jobs.push_back(GroupJob{&group, input.listings, nullptr, input.stored_profiles, &out.measured_profiles,
                            &measured_mutex});

  std::vector<std::jthread> threads;
  std::optional<std::string> start_error;
  auto start = [&](auto body) {
    try {
      threads.emplace_back(std::move(body));
      return true;
    } catch (const std::system_error& e) {
      start_error = e.what();
      return false;
    }
  };

  for (const auto& job : jobs) {
    ctx.items.add_sender();
    ctx.records.add_sender();
    if (!start([&ctx, &job] { scan_source_entries(ctx, job); })) {
      ctx.items.drop_sender();
      ctx.records.drop_sender();
      ctx.token.cancel();
      break;
    }
  }
  ctx.items.drop_sender();  // the channel closes with the last reader

  for (std::size_t i = 0; i < pool_size && !start_error; ++i) {
    ctx.records.add_sender();
    if (!start([&ctx, &fingerprint, threshold] {
          run_fingerprint_worker(ctx.items, ctx.counters, ctx.options.decode_check, threshold, fingerprint);
          ctx.records.drop_sender();
        })) {
      ctx.records.drop_sender();
      ctx.token.cancel();
    }
  }
  if (start_error && threads.size() <= jobs.size()) {
    // No pool thread runs: the readers must not wait on a full channel.
    ctx.items.close();
  }
  ctx.records.drop_sender();

  std::vector<ScannedFile> batch;
  batch.reserve(kBatchRows);
  auto write = [&](bool cancel_on_error) {
    auto r = write_batch(batch);
    batch.clear();
    if (!r) {
      if (!out.write_error) out.write_error = std::move(r.error());
      if (cancel_on_error) ctx.token.cancel();
    }
  };
  while (auto record = ctx.records.receive()) {
    batch.push_back(std::move(*record));
    if (batch.size() >= kBatchRows) write(true);
  }
  write(false);
  threads.clear();  // joins
  ctx.finish_here = nullptr;
  // Contents the probe index still holds go back to the shelf, and the
  // shelf is emptied: a finished scan keeps no file buffers.
  fingerprint.match_index.reset();
  ctx.match_index.reset();
  read::drop_read_buffers();
  out.stopped = ctx.stop.load();
  if (start_error) return fail("cannot start a scan thread: " + *start_error);
  return out;
}

}  // namespace pm::scan
