/*
 * Renders review tiles into the thumbnail cache ahead of demand. The job first turns the reviewed
 * groups into a flat list of sources, then two workers claim entries from it through one atomic
 * index, so neither waits for the other to hand out work. They share the finished count, the
 * per-disk locks and the progress throttle, all of which live on the job thread's stack until both
 * workers are joined. The flag in the `thumbnails` slot marks the job as running, from before the
 * thread is spawned until its body ends or fails.
 */
#include "app/jobs/thumbs_job.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "app/jobs/start.hpp"
#include "app/schemes.hpp"
#include "core/review/groups.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/thumbs/thumbs.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

// Used both for the cache path that is tested and for the tile that is rendered; the two must
// agree, or finished tiles would not be recognised.
constexpr std::uint32_t kPrerenderSize = 320;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

struct JobInput {
  WritableRoots db_roots;
  std::filesystem::path db_path;
  WritableRoots thumb_roots;
  std::int64_t job_id = 0;
};

// The files of the reviewed groups with where their bytes are.
Result<std::vector<thumbs::ThumbSource>> collect(const JobInput& in) {
  // The connection is local to this function, so it is not held during the much longer rendering.
  auto db = db::open_job_database(in.db_roots, in.db_path);
  if (!db) return fail(std::move(db.error()));
  auto ids = prerender_file_ids(*db, in.job_id);
  if (!ids) return fail(std::move(ids.error()));
  std::vector<thumbs::ThumbSource> out;
  for (std::int64_t id : *ids) {
    auto src = thumbs::load_file_location(*db, id);
    if (!src) return fail(std::move(src.error()));
    // A file with no location or no valid content id is left out without failing the job, so the
    // progress total counts only what the workers will visit.
    if (*src && thumbs::valid_content_id((*src)->cid)) out.push_back(std::move(**src));
  }
  return out;
}

// `items` is filled before the workers start and not changed afterwards, so they read it without a
// lock. `disks_mutex` guards the map alone, not the reading done under the locks inside it.
struct Shared {
  std::vector<thumbs::ThumbSource> items;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::optional<sidestore::SideStore> side;
  std::mutex disks_mutex;
  std::map<std::uint64_t, std::shared_ptr<std::mutex>> disks;
  WritableRoots cache;
  thumbs::RenderContext ctx;
};

// The map's mutex is released on return, before the caller waits for the disk, so a long read on
// one disk does not hold up the lookup for another. The first request for a key finds a null entry
// and fills it.
std::shared_ptr<std::mutex> disk_lock(Shared& sh, const std::filesystem::path& source) {
  const std::uint64_t key = platform::volume_key(source.string());
  std::lock_guard lock(sh.disks_mutex);
  auto& slot = sh.disks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void thumb_worker(Shared& sh, ThumbProgress& progress) {
  thumbs::ZipArchiveCache zips;
  const std::uint64_t total = sh.items.size();
  while (true) {
    // With three items the workers draw 0, 1 and 2 between them, then 3 and 4, and both of those
    // end their loops.
    const std::size_t i = sh.next.fetch_add(1);
    if (i >= sh.items.size()) return;
    const auto& item = sh.items[i];
    auto path = thumbs::thumb_path(sh.cache, item, kPrerenderSize);
    struct stat st {};
    // lstat does not follow links, so only a regular file at the path counts as cached. An error
    // in forming the path also counts as not cached.
    const bool cached = path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!cached) {
      std::optional<std::vector<std::uint8_t>> bytes;
      if (sh.side) bytes = sidestore::side_store_get(*sh.side, item.cid);
      if (!bytes) {
        // `lock` is declared before `hold` so that the mutex outlives its guard; both are gone at
        // the end of this block, before rendering.
        auto lock = disk_lock(sh, item.source_path);
        std::lock_guard hold(*lock);
        auto read = thumbs::load_thumb_source(zips, item);
        if (read) bytes = std::move(*read);
      }
      // Rendering runs outside the disk lock; a failure only counts as done.
      if (bytes) (void)thumbs::ensure_thumb(sh.cache, item, kPrerenderSize, *bytes, sh.ctx);
    }
    // Cached and failed files count too. fetch_add answers the old value, so exactly one worker
    // reports the full total.
    progress.report(sh.done.fetch_add(1) + 1, total);
  }
}

void run_thumbnail_job(App& app, const JobInput& in) {
  auto items = collect(in);
  if (!items) {
    app.emit("thumb-error", Json(items.error()));
    // This is a normal return, so the thread's body still goes on to empty the slot.
    return;
  }
  Shared sh;
  sh.items = std::move(*items);
  sh.cache = in.thumb_roots;
  sh.ctx = thumbs_render_context();
  ThumbProgress progress(app);
  // Sent past the throttle, so an empty list still yields one event, with 0 of 0.
  emit_thumb_progress(app, 0, sh.items.size());
  const auto parent = in.db_path.has_parent_path() ? in.db_path.parent_path() : std::filesystem::path("/");
  sh.side = sidestore::open_side_store(parent / "side", in.job_id);
  {
    // Both threads borrow `sh` and `progress`, and the end of this block joins them before either
    // is destroyed. Should creating the second throw, the first is joined before the exception
    // travels on.
    std::jthread a([&] { thumb_worker(sh, progress); });
    std::jthread b([&] { thumb_worker(sh, progress); });
  }
}

}  // namespace

// One prepared statement serves every group, reset and bound anew each time. A file in several
// groups keeps its first place: groups holding 7, 9 and then 9, 4 give 7, 9, 4.
Result<std::vector<std::int64_t>> prerender_file_ids(db::JobDatabase& db, std::int64_t job_id) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  auto members = db.prepare("SELECT file_id FROM analysis_members WHERE group_id=?1 ORDER BY is_keeper DESC, rowid");
  if (!members) return fail(std::move(members.error()));
  for (auto word : kPrerenderClasses) {
    const auto cls = parse_analysis_class(word);
    if (!cls) continue;
    auto groups = review::load_review_groups(db, job_id, *cls);
    if (!groups) return fail(std::move(groups.error()));
    for (const auto& group : *groups) {
      members->reset();
      members->bind(1, group.group_id);
      auto walked = members->for_each_row([&](const db::Statement& r) -> Result<void> {
        auto id = r.strict_int64(0);
        if (!id) return fail(std::move(id.error()));
        if (seen.insert(*id).second) ids.push_back(*id);
        return {};
      });
      if (!walked) return fail(std::move(walked.error()));
    }
  }
  return ids;
}

void emit_thumb_progress(App& app, std::uint64_t done, std::uint64_t total) {
  Json payload = Json::object();
  payload["done"] = done;
  payload["total"] = total;
  app.emit("thumb-progress", payload);
}

// The last event is dated one interval back, so the first report passes at once.
ThumbProgress::ThumbProgress(App& app)
    : app_(app), last_(std::chrono::steady_clock::now() - kProgressEvery) {}

// After an event, reports at 100 and 240 ms are dropped and one at 260 ms goes out. Sending under
// the mutex keeps the two workers' events from overlapping.
void ThumbProgress::report(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= kProgressEvery || done == total) {
    last_ = now;
    emit_thumb_progress(app_, done, total);
  }
}

// The start lock is held through the spawn, so two callers cannot both find the slot empty. The
// slot's own lock ends with the inner block, because the failure path of spawn_job works on the
// same slot.
Result<void> start_thumbnail_job(App& app, AppState& s) {
  auto starts = s.lock_starts();
  auto flag = std::make_shared<CancelFlag>();
  {
    auto slot = s.thumbnails.lock();
    if (!slot) return fail(poisoned_lock_error());
    if (**slot) return {};
    **slot = flag;
  }
  JobInput in{s.data_roots, s.db_path, s.thumb_roots, s.job_id};
  auto* state = &s;
  return spawn_job(s, s.thumbnails, flag, "thumb-pregen", [&app, in, state, flag] {
    run_thumbnail_job(app, in);
    // Reached only when the job returns; if it throws, the failure callback from spawn_job empties
    // the slot instead.
    state->thumbnails.clear_if(flag);
  });
}

void register_thumbnail_commands(CommandTable& table) {
  table.add("start_thumbnails", Mode::sync, [](Call& call) -> Result<Json> {
    auto s = call.state();
    if (!s) return fail(std::move(s.error()));
    auto started = start_thumbnail_job(call.app(), **s);
    if (!started) return fail(std::move(started.error()));
    return Json(nullptr);
  });
}

}  // namespace pm::app
