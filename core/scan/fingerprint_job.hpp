// The per-file fingerprint job of a scan: the body of each worker of the
// scan's parallel pool. For every item the reading step queued it reads the
// metadata, decodes and digests a decodable photo held whole (under the
// decode budget, and only while the queue is short in adaptive mode),
// offers the content to the read-once staging writer, enters the photo into
// the near-duplicate index, reads a Takeout JSON file, gives the item's read
// budget back and sends the completed record to the writer.
//
// A file never fails here: what a step cannot do stays empty in the record,
// and the record is always sent. The job sends no events.
// Thread safety: any number of workers run at once on one queue; the shared
// structures (budgets, feed, index) carry their own locks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/budget.hpp"
#include "core/scan/fingerprint_step.hpp"
#include "core/media/metadata.hpp"
#include "core/scan/reading.hpp"
#include "core/scan/options.hpp"
#include "core/scan/staging_feed.hpp"
#include "core/sources/record.hpp"
#include "core/sidestore/match_index.hpp"

namespace pm {

struct FingerprintContext {
  DecodeBudget* decode_budget = nullptr;  // required
  DecodeBudget* read_budget = nullptr;    // required
  std::uint64_t max_decode_need = 256ull << 20;
  std::shared_ptr<sidestore::MatchIndex> match_index;  // optional
  std::shared_ptr<StagingFeed> staging;                // read-once mode only
  read::RecordSender writer;
  // Set: the read-budget bytes an item gives back are added here instead,
  // and the holder gives them back (a pool worker does once per batch of
  // items, instead of taking the budget's shared lock for every file).
  std::uint64_t* read_budget_owed = nullptr;
  // Where the pool's workers send their records in batches; none: each
  // record goes to `writer` at once.
  read::RecordQueue* records = nullptr;
  // The scaled decode, perceptual hash and signature; read::fingerprint_step
  // unless a test replaces it.
  read::FingerprintStep fingerprint_step = nullptr;
  // Results by content for exact copies, one memo per context (per scan);
  // null turns it off. Used only with the built-in step.
  std::shared_ptr<read::FingerprintMemo> memo = std::make_shared<read::FingerprintMemo>();
};

// Whether a full decode is wanted for the item taken when `queued_before`
// items were queued (the counter before taking it).
bool decode_wanted(scan::DecodeCheck mode, std::int64_t queued_before, std::uint64_t short_queue);

// Whether a photo of this extension is decoded while fingerprinting.
bool fingerprint_decodes(std::string_view ext);

// Completes one item and sends its record (moved out of the item; the
// item is left spent). `decode` says whether a full decode is wanted (it
// is attempted only for a decodable photo held whole).
void fingerprint_file(scan::ReadItem&& item, bool decode, const FingerprintContext& ctx);

// A worker's loop: takes batches until the queue is closed and drained;
// for each item subtracts it from the queued counter, reads it first when
// it is a read job, and runs fingerprint_file. With `ctx.records` its
// records leave in batches, the one it holds sent when it is full, before
// the worker waits for work while nothing is queued for the writer, and at
// the end.
void run_fingerprint_worker(read::ItemQueue& queue, read::ReadCounters& counters, scan::DecodeCheck mode,
                            std::uint64_t short_queue, const FingerprintContext& ctx);

}  // namespace pm
