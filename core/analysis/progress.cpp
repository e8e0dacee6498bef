/*
 * Serialises progress and throttles it, using the phase and time of the last report let through,
 * guarded by one mutex.
 */
#include "core/analysis/progress.hpp"

#include "core/base/json.hpp"

namespace pm::analysis {

std::string analysis_progress_json(const AnalysisProgress& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  return dump_json(j);
}

ProgressReporter::ProgressReporter(Sink sink, std::function<Clock::time_point()> now)
    : sink_(std::move(sink)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void ProgressReporter::report(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  if (last_ && last_->first == phase) {
    // A clock that went back counts as no time passed, never as a long wait.
    const auto passed = now > last_->second ? now - last_->second : Clock::duration::zero();
    // After a send at 1000 ms, a report at 1249 is dropped and one at 1250 passes. Dropped reports
    // are not kept and do not restart the wait.
    if (passed < kProgressInterval) return;
  }
  last_.emplace(std::string(phase), now);
  if (sink_) sink_(AnalysisProgress{std::string(phase), done, total});
}

}  // namespace pm::analysis
