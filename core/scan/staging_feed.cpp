/*
 * Decides whether a content goes to the staging sender, checking its key, the byte limit and
 * earlier offers in that order.
 */
#include "core/scan/staging_feed.hpp"

#include <algorithm>
#include <cctype>

namespace pm {

bool offer_to_staging(StagingFeed& feed, const std::string& blake3, const SharedBytes& content) {
  if (blake3.size() != 64 ||
      !std::all_of(blake3.begin(), blake3.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return false;
  const std::uint64_t len = content->size();
  if (feed.in_flight.load() + len > feed.limit) {
    feed.skipped.fetch_add(1);
    return false;
  }
  {
    std::lock_guard lock(feed.sent_mu);
    if (!feed.sent.insert(blake3).second) return false;
  }
  // Added before the sender runs, so the writer's subtraction cannot come first and wrap the
  // unsigned counter.
  feed.in_flight.fetch_add(len);
  bool sent = false;
  {
    std::lock_guard lock(feed.sender_mu);
    if (feed.sender) sent = feed.sender(blake3, content);
  }
  if (!sent) feed.in_flight.fetch_sub(len);
  return sent;
}

}  // namespace pm
