// The thumbnail pre-render job: renders the 320-pixel tiles of every group
// Review will show, class by class in Review's order (keeper first), into
// the thumbnail cache before anyone asks for them.
//
// The thread "thumb-pregen" opens its own connection only to collect the
// list, then two workers render it. A worker reads at most one source at a
// time per disk (a lock per volume key), takes bytes from the scan's side
// store before it touches a source, and renders outside the disk lock.
// "thumb-progress" {"done","total"} goes out at once, then at most every
// 250 ms, and always with done = total at the end; a failure to collect the
// list is "thumb-error" with its text. One file that cannot be read or
// rendered counts as done. No command cancels the job.
// Thread safety: start_thumbnail_job may be called from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "core/db/connection.hpp"
#include "core/base/result.hpp"

namespace pm::app {

// Classes pre-rendered, in order; the automatic ones are never reviewed.
inline constexpr std::string_view kPrerenderClasses[] = {"resaved", "smaller_copy", "burst", "lookalike",
                                                         "screenshot"};

// The files whose tiles are pre-rendered, each once, in Review's order:
// class by class as above, each class's groups riskiest first, each
// group's members keeper first. Fails with the database's text.
[[nodiscard]] Result<std::vector<std::int64_t>> prerender_file_ids(db::JobDatabase& db, std::int64_t job_id);

// Null when the job was started, and also when one already runs; the
// poisoned-lock text or the system's text (both logged) otherwise.
[[nodiscard]] Result<void> start_thumbnail_job(App& app, AppState& s);

// The progress throttle: at most one event per 250 ms, and the last one.
class ThumbProgress {
 public:
  explicit ThumbProgress(App& app);
  void report(std::uint64_t done, std::uint64_t total);

 private:
  App& app_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
};

void emit_thumb_progress(App& app, std::uint64_t done, std::uint64_t total);

// Registers `start_thumbnails`.
void register_thumbnail_commands(CommandTable& table);

}  // namespace pm::app
