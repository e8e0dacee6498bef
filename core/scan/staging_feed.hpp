// The scan's side of read-once staging: whole contents the scan read are
// handed to a writer that keeps a copy on the library's disk, so the build
// need not read a slow source again. The scan sees only this feed; the
// library build's staging fills it in (its sender, its lock and its
// completion), and the scan never includes the build's modules.
//
// Offering a content: only a key of 64 hexadecimal digits is offered; a
// content that would take the bytes in flight past the limit is refused
// (counted in `refused`, never waited for); a key offered before in this
// run is not sent again.
// Thread safety: every member may be used from the scan's threads at once;
// the key set and the sender each sit behind their own mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/base/result.hpp"
#include "core/sidestore/match_index.hpp"

namespace pm {

using SharedBytes = sidestore::SharedBytes;

struct StagingFeed {
  // Answers false when the pair could not be handed over.
  using Sender = std::function<bool(std::string blake3, SharedBytes content)>;
  static constexpr std::uint64_t kDefaultLimit = 256ull << 20;

  explicit StagingFeed(Sender send, std::uint64_t limit = kDefaultLimit) : limit(limit), sender(std::move(send)) {}

  // Bytes sent and not yet done with; the staging writer subtracts a pair's
  // length when it is finished with it.
  std::atomic<std::uint64_t> in_flight{0};
  const std::uint64_t limit;
  std::mutex sent_mu;
  std::unordered_set<std::string> sent;
  std::atomic<std::uint64_t> skipped{0};  // refused for the limit
  std::mutex sender_mu;
  Sender sender;  // empty once the staging writer has gone

  // The volume the staged copies are written to (its volume key), when known.
  // The scan's reading thread of that volume shares `disk_lock` with the
  // writer and sets `disk_shared`, after which the writer takes the lock
  // around each file it writes and flushes.
  std::optional<std::uint64_t> volume_key;
  std::shared_ptr<std::mutex> disk_lock = std::make_shared<std::mutex>();
  std::atomic<bool> disk_shared{false};

  // Called once by the scan after all its threads ended (also after a
  // cancel): ends the writer and records the run as complete. Empty: nothing
  // to finish.
  std::function<Result<void>()> finish;
};

// Offers one content; true when it was handed over.
bool offer_to_staging(StagingFeed& feed, const std::string& blake3, const SharedBytes& content);

}  // namespace pm
