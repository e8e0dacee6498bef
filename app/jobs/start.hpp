// The start half of the job-slot protocol, shared by every job start.
// A start holds AppState's start lock from its first test to the filled
// slot; it tests its own slot, then each conflicting job in the order of its
// refusal sentences, then its own further checks (which may take the command
// connection: no slot lock is held then), and finally puts the fresh record
// into its slot. Each slot lock is held only for its own look.
#pragma once
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "app/state.hpp"

namespace pm::app {

// A job that keeps another from starting, with the refusal sentence.
struct Conflict {
  bool (*running)(AppState&);
  std::string_view refusal;
};

// Must be called with `starts` (AppState::lock_starts) held. Answers the
// record now in `own`, or the refusal: the poisoned-lock text, `own_busy`,
// the first running conflict's sentence, or the failure of `checks`.
template <typename Record>
[[nodiscard]] Result<std::shared_ptr<Record>> claim_slot(
    const std::unique_lock<std::mutex>& starts, AppState& s, JobSlot<Record>& own, std::string_view own_busy,
    std::initializer_list<Conflict> conflicts, const std::function<Result<void>()>& checks,
    std::shared_ptr<Record> fresh) {
  (void)starts;
  {
    auto slot = own.lock();
    if (!slot) return fail(poisoned_lock_error());
    if (**slot) return fail(std::string(own_busy));
  }
  for (const auto& c : conflicts)
    if (c.running(s)) return fail(std::string(c.refusal));
  if (checks) {
    auto ok = checks();
    if (!ok) return fail(std::move(ok.error()));
  }
  auto slot = own.lock();
  if (!slot) return fail(poisoned_lock_error());
  **slot = fresh;
  return fresh;
}

// Starts the job thread `name` for the record just claimed in `own`. The
// thread's failure boundary empties the slot; when the thread cannot be
// created the slot is emptied at once and the system's text, logged at
// ERROR, is answered.
template <typename Record>
[[nodiscard]] Result<void> spawn_job(AppState& s, JobSlot<Record>& own, const std::shared_ptr<Record>& record,
                                     std::string name, std::function<void()> body,
                                     std::function<void(const std::string&)> on_failure = {}) {
  auto spawned = s.threads().spawn(
      std::move(name), std::move(body),
      [&own, record, on_failure = std::move(on_failure)](const std::string& why) {
        own.clear_if(record);
        if (on_failure) on_failure(why);
      });
  if (!spawned) return fail(log_job_spawn_error(own, spawned.error()));
  return {};
}

}  // namespace pm::app
