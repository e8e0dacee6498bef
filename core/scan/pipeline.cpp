#include "core/scan/pipeline.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/scan/fingerprint_job.hpp"
#include "core/base/log.hpp"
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

// Which stage held the others up: a reader waits for the pool on a full
// item channel, a worker for work on an empty one and for the writer on a
// full record channel, the writer for records on an empty one.
// The record batches' mean size says how much the bounded record channel
// held: batches sent part full (by a worker about to wait) hold fewer.
void log_waits(const ScanContext& ctx, std::uint64_t records, std::uint64_t batches) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto ms = [](std::chrono::nanoseconds d) { return duration_cast<milliseconds>(d).count(); };
  log_line("INFO", fmt::format("scan waits: readers for the pool {} ms, pool for work {} ms, senders for the "
                               "writer {} ms, writer for records {} ms; {} records in {} batches",
                               ms(ctx.items.send_waited()), ms(ctx.items.receive_waited()),
                               ms(ctx.records.send_waited()), ms(ctx.records.receive_waited()), records, batches));
}

}  // namespace

std::size_t adaptive_threshold(std::size_t pool_threads) { return std::max<std::size_t>(pool_threads / 2, 1); }

bool reads_take_turns(const std::optional<OsDiskInfo>& os, const DiskGroup& group,
                      const std::map<std::int64_t, StoredDiskProfile>* stored) {
  if (os) return os->medium != DiskMedium::ssd;
  if (!stored || group.sources.empty()) return true;
  for (const auto& source : group.sources) {
    auto it = stored->find(source.id);
    if (it == stored->end() || it->second.medium != DiskMedium::ssd) return true;
  }
  return false;
}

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
  fingerprint.records = &ctx.records;
  fingerprint.staging = ctx.options.staging;

  // Each group's way of reading outlives the threads: the pool may still
  // hold a group's items after its reading thread has ended.
  struct GroupReads {
    read::ReadContext reads;
    read::DiskTurns turns;
  };
  std::vector<std::unique_ptr<GroupReads>> group_reads;
  std::vector<GroupJob> jobs;
  for (const auto& group : *input.groups) {
    auto& gr = *group_reads.emplace_back(std::make_unique<GroupReads>());
    std::optional<OsDiskInfo> os;
    if (ctx.options.disk_query && !group.sources.empty())
      os = ctx.options.disk_query(group.sources.front().path.native());
    gr.reads = read_context(ctx);
    if (reads_take_turns(os, group, input.stored_profiles)) gr.reads.turns = &gr.turns;
    // The one group on the staging folder's volume reads between the
    // staging writer's writes.
    if (auto& staging = ctx.options.staging; staging && staging->volume_key == group.key) {
      gr.reads.disk_lock = staging->disk_lock.get();
      staging->disk_shared.store(true);
    }
    jobs.push_back(GroupJob{&group, input.listings, &gr.reads, os, input.stored_profiles, &out.measured_profiles,
                            &measured_mutex});
  }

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

  // Records are written where they arrived: the writer gets pointers into
  // the received batches, which go back to the senders as spares once every
  // record in them is written (the senders destroy the records). Moving each
  // record into a batch of the writer's own cost the writer, the scan's
  // busiest thread, a tenth of its time.
  std::vector<read::RecordBatch> held;  // received, not all of their records written
  std::vector<ScannedFile*> batch;
  batch.reserve(kBatchRows);
  auto write = [&](bool cancel_on_error) {
    auto r = write_batch(batch);
    batch.clear();
    // Every held batch but the last is written through; the last one may
    // still hold records of the next slice.
    const std::size_t keep = held.empty() || !cancel_on_error ? 0 : 1;
    for (std::size_t i = 0; i + keep < held.size(); ++i) ctx.records.give_spare(std::move(held[i]));
    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(keep));
    if (!r) {
      if (!out.write_error) out.write_error = std::move(r.error());
      if (cancel_on_error) ctx.token.cancel();
    }
  };
  // Records arrive in batches of any size; they are written in slices of
  // exactly kBatchRows.
  std::uint64_t received = 0, received_batches = 0;
  while (auto records = ctx.records.receive()) {
    received += records->size();
    ++received_batches;
    auto& arrived = held.emplace_back(std::move(*records));
    for (auto& record : arrived) {
      batch.push_back(&record);
      if (batch.size() >= kBatchRows) write(true);
    }
  }
  write(false);
  threads.clear();  // joins
  log_waits(ctx, received, received_batches);
  // Contents the probe index still holds go back to the shelf, and the
  // shelf is emptied: a finished scan keeps no file buffers.
  fingerprint.match_index.reset();
  ctx.match_index.reset();
  read::drop_read_buffers();
  out.stopped = ctx.stop.cancelled();
  if (start_error) return fail("cannot start a scan thread: " + *start_error);
  return out;
}

}  // namespace pm::scan
