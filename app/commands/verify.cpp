/*
 * Reads the library back, stores the outcome and answers the counts. Each step of run_verify
 * returns its error at once, so the event goes out only after both records are stored.
 */
#include "app/commands/verify.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "core/apply/receipt.hpp"
#include "core/manifest/verify.hpp"

namespace pm::app {
namespace {

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 yields 0 instead of a negative time.
  return std::max<std::int64_t>(secs, 0);
}

Result<Json> run_verify(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto folder = library_folder_or_error(**s);
  if (!folder) return fail(std::move(folder.error()));
  auto outcome = manifest::verify_library(*folder);
  if (!outcome) return fail(log_io_error(outcome.error()));

  // Two missing, one mismatched and no unreadable files make 3 problems; the receipt and the reply
  // carry this same number.
  const std::uint64_t problems = outcome->missing.size() + outcome->mismatched.size() + outcome->unreadable.size();
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    const apply::VerifyCheck check{outcome->listed, outcome->ok, problems, unix_now()};
    // The receipt first: a failed row insert afterwards does not undo it.
    if (auto stored = apply::record_verify_check(**db, (*s)->job_id, check); !stored)
      return fail(std::move(stored.error()));
    if (auto row = manifest::record_verify_run(**db, (*s)->job_id, *folder, *outcome); !row)
      return fail(std::move(row.error()));
  }
  c.app().emit("gate-changed", Json());

  Json out = Json::object();
  out["files"] = outcome->listed;
  out["ok"] = outcome->ok;
  out["problems"] = problems;
  return out;
}

}  // namespace

// Asynchronous because a long read-back on the single command thread would hold up every
// synchronous command queued behind it.
void register_verify_commands(CommandTable& table) { table.add("run_verify", Mode::async, run_verify); }

}  // namespace pm::app
