/*
 * Copies items on writer threads and reads the copies back from one more thread, while the calling
 * thread alone runs the recording hooks. Writers claim positions from their disk group and report
 * each finished index on the message channel; the main loop puts these back in item order, records
 * them and sends read-back requests to the reader, whose outcomes return on the same message
 * channel. When the last writer reports its end the request channel is closed, which lets the
 * reader work off its queue and stop. A pause still records finished copies; an error drops later
 * results.
 */
#include "core/apply/pipeline.hpp"

#include <algorithm>
#include <numeric>
#include <thread>
#include <variant>

#include "core/base/channel.hpp"
#include "core/base/threads.hpp"
#include "core/library/files.hpp"
#include "core/scan/diskprofile.hpp"

namespace pm::apply {
namespace {

constexpr std::uint64_t kSeekBoundCap = 2;
constexpr std::size_t kParallelReaders = 8;

struct ItemWritten {
  std::size_t index = 0;
};
struct WriterFinished {};
struct ReadBackDone {
  ReadBackRequest request;
  ReadBackOutcome outcome;
};
using Message = std::variant<ItemWritten, WriterFinished, ReadBackDone>;
using MessageChannel = scan::Channel<Message>;
using RequestChannel = scan::Channel<ReadBackRequest>;

// What every thread of one pipeline shares.
struct Shared {
  const PipelineSetup& setup;
  const PipelineHooks& hooks;
  MessageChannel messages;
  RequestChannel requests;
  // Set only for a fatal recording error. A pause is kept apart from it, because copies finished
  // before a pause must still be recorded.
  std::atomic<bool> abort{false};
  GateRecord gate;
  MemoryMonitor& memory;

  bool paused() const { return setup.pause && setup.pause->cancelled(); }
  bool stopped() const { return abort.load(std::memory_order_relaxed) || paused(); }
};

void writer_loop(Shared& s, DiskGroup& group) {
  WriterContext writer;
  writer.disk_lock = group.lock.get();
  writer.sys = s.setup.sys ? s.setup.sys : &io::posix_sys();
  const std::function<bool()> stopped = [&] { return s.stopped(); };
  if (!s.abort.load()) {
    while (!s.paused()) {
      // Low memory only delays a writer; one of the pipeline always works.
      if (!gate_enter(s.gate, stopped, s.memory)) break;
      // The gate is passed before the claim, so a writer that is stopped while waiting has not
      // taken an item with it. Once claimed, an item is copied whatever the flags say.
      const std::uint64_t k = group.next.fetch_add(1);
      if (k >= group.items.size()) {
        gate_leave(s.gate);
        break;
      }
      const std::size_t index = group.items[k];
      if (s.setup.before_item) s.setup.before_item(index);
      s.hooks.copy(index, writer);
      // Sent only after the copy hook returns, since the main thread takes this message as the
      // sign that the item's result can be read.
      const bool sent = s.messages.send(ItemWritten{index});
      gate_leave(s.gate);
      if (!sent || s.abort.load()) break;
    }
  }
  // Sent on every way out of the loop, also after an abort: the main loop counts these messages to
  // know when to close the request channel, and the reader may be blocked on that channel until
  // then.
  s.messages.send(WriterFinished{});
  s.messages.drop_sender();
}

// Reads one batch back and hands every outcome to the main thread.
void read_batch(Shared& s, std::vector<ReadBackRequest>& batch, bool serial) {
  // One slot per request lets the parallel readers store outcomes without a lock and keeps the
  // batch order for the messages sent afterwards.
  std::vector<std::optional<ReadBackOutcome>> out(batch.size());
  const auto read_one = [&](std::size_t i) {
    out[i].emplace(library::read_back_library_file(s.setup.library_root, batch[i].dest_path));
  };
  {
    // Reads of a seek-bound disk shared with a source never overlap its writes.
    std::unique_lock<std::mutex> lock;
    if (s.setup.roots->write_lock) lock = std::unique_lock(*s.setup.roots->write_lock);
    if (s.setup.on_read_batch) s.setup.on_read_batch(batch.size());
    if (serial || batch.size() == 1) {
      for (std::size_t i = 0; i < batch.size(); ++i) read_one(i);
    } else {
      std::atomic<std::size_t> next{0};
      // The threads join at the end of this block, so every slot is filled and no read is running
      // when the write lock is released.
      std::vector<std::jthread> readers;
      const std::size_t n = std::min(kParallelReaders, batch.size());
      for (std::size_t t = 0; t < n; ++t)
        readers.emplace_back([&] {
          for (std::size_t i; (i = next.fetch_add(1)) < batch.size();) read_one(i);
        });
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i)
    s.messages.send(ReadBackDone{std::move(batch[i]), std::move(*out[i])});
}

// Reads recorded copies back, oldest write first, lagging `lag_bytes`
// behind the writers while they run; what is left is read once the request
// channel closes. A pause or an abort leaves the queue unread.
void reader_loop(Shared& s) {
  const ReaderLimits& limits = s.setup.reader;
  const bool serial = s.setup.library_volume.shares_seek_bound_disk;
  const std::uint64_t batch_cap = serial ? limits.serial_batch_bytes : limits.parallel_batch_bytes;
  // Requests arrive in item order but are read in write order, so the map sorts them by completion
  // number. If item 1 was written before item 0, their keys are 0 and 1, and item 1 is read first
  // when both are queued.
  std::map<std::uint64_t, ReadBackRequest> queued;
  std::uint64_t queued_bytes = 0;
  bool open = true;
  while (!s.stopped()) {
    if (open) {
      if (auto request = s.requests.receive()) {
        queued_bytes += request->size;
        const std::uint64_t key = request->key;
        queued.emplace(key, std::move(*request));
      } else {
        // No more requests will come, so the lag drops to zero below and the rest of the queue is
        // read.
        open = false;
      }
    }
    const std::uint64_t keep = open ? limits.lag_bytes : 0;
    while (!queued.empty() && !s.stopped()) {
      std::vector<ReadBackRequest> batch;
      std::uint64_t batch_bytes = 0;
      for (auto it = queued.begin(); it != queued.end();) {
        const std::uint64_t size = it->second.size;
        // Stops when reading this file would leave less than the lag queued. With a lag of 100 and
        // files of 60, 50 and 60 queued (170), the first is taken and leaves 110; the second would
        // leave 60 and stays.
        if (queued_bytes - size < keep) break;
        // The first file is exempt from the cap, so a file larger than the whole batch limit is
        // read in a batch of its own instead of blocking the queue.
        if (!batch.empty() && batch_bytes + size > batch_cap) break;
        batch_bytes += size;
        queued_bytes -= size;
        batch.push_back(std::move(it->second));
        it = queued.erase(it);
      }
      // The lag holds back even the oldest file, so wait for another request.
      if (batch.empty()) break;
      read_batch(s, batch, serial);
    }
    if (!open && queued.empty()) break;
  }
  s.messages.drop_sender();
}

}  // namespace

// For example, with a total of 6, group A (10 items, weight 100, no cap) and group B (5 items,
// weight 300, cap 2) start at one each. The first pass gives B and A one more, the next two give A
// one each: A ends at 4 and B at 2.
std::vector<std::uint64_t> split_workers_across_disks(std::span<const GroupDemand> groups, std::uint64_t total) {
  std::vector<std::uint64_t> counts(groups.size(), 0);
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i].pending > 0) {
      counts[i] = 1;
      ++given;
    }
  // Guards the unsigned subtraction: six groups with items and a total of 4 have already been
  // given six writers, and nothing remains.
  std::uint64_t remaining = total > given ? total - given : 0;
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so groups of equal weight are served in the order given and the split is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return groups[a].weight > groups[b].weight; });
  while (remaining > 0) {
    bool gave = false;
    for (const std::size_t i : order) {
      if (remaining == 0) break;
      const std::uint64_t cap = groups[i].cap.value_or(total);
      if (counts[i] < cap && counts[i] < groups[i].pending) {
        ++counts[i];
        --remaining;
        gave = true;
      }
    }
    // Every group is at its cap or has a writer per item. The leftover writers are not used, and
    // without this exit the loop would never end.
    if (!gave) break;
  }
  return counts;
}

std::vector<std::unique_ptr<DiskGroup>> plan_disk_groups(std::span<const PipelineItem> items,
                                                         const std::map<std::int64_t, bool>& seek_bound,
                                                         const CopyOptions& options, const LibraryVolume& volume,
                                                         const WritableRoots& roots, const VolumeKeyFn& volume_key) {
  const auto key_of = [&](const std::filesystem::path& root) {
    return volume_key ? volume_key(root.native()) : volume_key_by_text(root.native());
  };
  std::map<std::filesystem::path, std::uint64_t> keys;  // once per distinct root
  std::map<std::uint64_t, std::unique_ptr<DiskGroup>> by_key;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PipelineItem& item = items[i];
    const std::filesystem::path root = item.source_root ? *item.source_root : std::filesystem::path();
    auto [at, fresh] = keys.try_emplace(root, 0);
    if (fresh) at->second = key_of(root);
    std::optional<std::uint64_t> cap;
    switch (options.mode) {
      case CopyOptions::Mode::automatic: {
        const auto kind = seek_bound.find(item.source_id);
        if (kind != seek_bound.end() && kind->second) cap = kSeekBoundCap;
        break;
      }
      case CopyOptions::Mode::uncapped:
        break;
      case CopyOptions::Mode::fixed:
        cap = std::max<std::uint64_t>(options.per_group, 1);
        break;
    }
    auto& group = by_key[at->second];
    if (!group) {
      group = std::make_unique<DiskGroup>();
      group->volume_key = at->second;
    }
    group->items.push_back(i);
    group->bytes += item.size;
    // The strictest source decides for the whole group: one seek-bound source capped at 2 also
    // limits uncapped sources that share its volume.
    if (cap) group->cap = group->cap ? std::min(*group->cap, *cap) : *cap;
  }
  const bool shares_library_disk = volume.shares_seek_bound_disk && roots.write_lock != nullptr;
  std::vector<std::unique_ptr<DiskGroup>> groups;
  std::vector<GroupDemand> demand;
  for (auto& [key, group] : by_key) {
    const bool on_library_disk = shares_library_disk && key == volume.volume_key;
    // Replaces whatever the mode chose, even when it is uncapped, because source reads and library
    // writes here compete for one disk.
    if (on_library_disk) group->cap = 1;
    if (on_library_disk)
      group->lock = roots.write_lock;
    else if (group->cap)
      group->lock = std::make_shared<std::mutex>();
    // Demand and groups grow in step, so the counts returned below match the groups by index.
    demand.push_back(GroupDemand{group->cap, group->items.size(), group->bytes});
    groups.push_back(std::move(group));
  }
  const auto counts = split_workers_across_disks(demand, std::max<std::uint64_t>(options.workers, 1));
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i]->workers = counts[i];
  return groups;
}

Result<std::uint64_t> run_pipeline(const PipelineSetup& setup, const PipelineHooks& hooks) {
  if (setup.items.empty()) return std::uint64_t{0};
  if (!setup.roots) return fail("the pipeline has no writable roots");
  // Declared before the threads, which hold plain pointers to the groups and must be joined before
  // the groups are destroyed.
  auto groups = plan_disk_groups(setup.items, setup.seek_bound, setup.options, setup.library_volume, *setup.roots,
                                 setup.volume_key);
  std::uint64_t writers = 0;
  for (const auto& g : groups) writers += g->workers;

  // The message channel has one sender per writer plus the reader, and each drops out once when
  // its loop ends. The request channel's only sender is this thread.
  Shared s{setup, hooks, MessageChannel(0, writers + 1), RequestChannel(0, 1), {}, {},
           setup.memory ? *setup.memory : MemoryMonitor::process()};
  std::vector<std::jthread> threads;
  for (auto& g : groups)
    for (std::uint64_t w = 0; w < g->workers; ++w)
      threads.push_back(start_named_thread("copy-writer", [&s, group = g.get()] { writer_loop(s, *group); }));
  threads.push_back(start_named_thread("copy-reader", [&s] { reader_loop(s); }));

  const std::size_t n = setup.items.size();
  std::vector<std::uint64_t> completion(n, 0);
  std::uint64_t completed = 0;
  // If items finish in the order 2, 0, 1, item 2 waits here, item 0 is recorded at once, and the
  // arrival of item 1 records both 1 and 2.
  std::map<std::size_t, bool> ahead;  // written, waiting for every earlier item
  std::size_t next = 0;
  std::uint64_t running = writers;
  bool requests_open = true;
  std::optional<std::string> pending;
  const auto close_requests = [&] {
    if (requests_open) s.requests.close();
    requests_open = false;
  };
  // Only the first error gets here, since the callers skip their hooks once one is pending.
  const auto set_error = [&](std::string text) {
    pending = std::move(text);
    s.abort.store(true);
  };
  const auto finish = [&](std::size_t index, bool send_request) {
    if (pending) return;
    auto done = hooks.finish(index);
    if (!done) return set_error(std::move(done.error()));
    if (*done && send_request && requests_open) {
      (*done)->key = completion[index];
      s.requests.send(std::move(**done));
    }
  };

  // Keeps receiving after an error, so the writers' end messages are still counted and the
  // reader's request channel still gets closed.
  while (auto message = s.messages.receive()) {
    if (auto* w = std::get_if<ItemWritten>(&*message)) {
      // Numbered on arrival, before any reordering, so the reader can follow the order in which
      // the writes finished.
      completion[w->index] = completed++;
      if (hooks.on_written) hooks.on_written(w->index);
      ahead.emplace(w->index, true);
      while (!ahead.empty() && ahead.begin()->first == next) {
        ahead.erase(ahead.begin());
        finish(next, true);
        ++next;
      }
    } else if (std::holds_alternative<WriterFinished>(*message)) {
      if (running > 0 && --running == 0) close_requests();
    } else if (auto* r = std::get_if<ReadBackDone>(&*message)) {
      if (pending) continue;
      auto ok = hooks.record_read_back(r->request, r->outcome);
      if (!ok) {
        set_error(std::move(ok.error()));
        continue;
      }
      if (hooks.on_read_back) hooks.on_read_back(r->request, *ok);
    }
  }
  // After a pause, what was written past a gap is still recorded; the
  // verify phase reads those copies back.
  for (const auto& [index, written] : ahead) finish(index, false);
  // Does nothing when the last writer's message has already closed the channel.
  close_requests();
  threads.clear();  // joins
  // A pause is not an error: it falls through to the shorter count.
  if (pending) return fail(std::move(*pending));
  return completed;
}

// Adapts planned copies to the general pipeline: recording becomes the finish hook, and each
// read-back outcome is stored in the database from the calling thread.
Result<std::uint64_t> run_copy_pipeline(db::JobDatabase& conn, std::int64_t job_id, const CopyWorkersSetup& setup,
                                        std::span<const CopyPlanItem> items,
                                        const std::function<void(std::size_t index, WriterContext& writer)>& copy,
                                        const std::function<Result<std::optional<RecordedCopy>>(std::size_t)>& record,
                                        const CopyProgress& progress) {
  if (items.empty()) return std::uint64_t{0};
  auto kinds = scan::source_disk_kinds(conn, job_id);
  if (!kinds) return fail(std::move(kinds.error()));
  std::vector<PipelineItem> placed;
  placed.reserve(items.size());
  for (const CopyPlanItem& item : items) placed.push_back(PipelineItem{item.source_id, item.source_root, item.size});

  PipelineSetup ps;
  // The setup holds only a span over this vector, which therefore has to live until the pipeline
  // returns.
  ps.items = placed;
  ps.options = setup.options;
  ps.library_volume = setup.library_volume;
  ps.roots = setup.roots;
  ps.library_root = setup.library_root;
  ps.seek_bound = std::move(*kinds);
  ps.volume_key = setup.volume_key;
  ps.pause = setup.pause;
  ps.memory = setup.memory;
  ps.sys = setup.sys;
  ps.reader = setup.reader;
  ps.before_item = setup.before_item;

  PipelineHooks hooks;
  hooks.copy = copy;
  hooks.finish = [&](std::size_t i) -> Result<std::optional<ReadBackRequest>> {
    auto recorded = record(i);
    if (!recorded) return fail(std::move(recorded.error()));
    if (!*recorded) return std::optional<ReadBackRequest>();
    // The key of 0 is a placeholder that the pipeline overwrites with the completion number. The
    // digest comes from the recorded copy, the size from the plan; the reader uses that size for
    // its lag and batches.
    return ReadBackRequest{0, items[i].file_id, items[i].dest_path, std::move((*recorded)->blake3), items[i].size};
  };
  hooks.record_read_back = [&](const ReadBackRequest& request, const ReadBackOutcome& outcome) -> Result<bool> {
    auto verdict = record_library_verified(conn, job_id, request.file_id, request.expected_blake3, outcome);
    if (!verdict) return fail(std::move(verdict.error()));
    // A copy that read back badly is an ordinary false, and the pipeline goes on; only a failure
    // to store the verdict stops it.
    return verdict->ok;
  };
  // Wrapped only when the caller set it: the pipeline tests the hook for emptiness, and a wrapper
  // around an empty function would pass that test and then throw when called.
  if (progress.written) hooks.on_written = [&](std::size_t i) { progress.written(items[i]); };
  hooks.on_read_back = progress.read_back;
  return run_pipeline(ps, hooks);
}

}  // namespace pm::apply
