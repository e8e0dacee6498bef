// The scan's reading step: every media file the walk finds is read once.
// The reading thread of a disk group reserves room in the scan's read
// budget for the bytes a file will hold and hands it on as a read job; a
// worker of the fingerprint pool opens it, chooses between a light key and
// a full read, reads and hashes it, and fingerprints it. Zip members are
// read on the reading thread (their archive is open there) and handed on
// with their bytes. Jobs and records travel in batches, so a scan of many
// small files costs a few thousand hand-offs, not one per file.
//
// A spinning disk still serves one waiting reader at a time: a worker
// first asks for bytes already in the page cache without waiting; only
// when the disk would be needed does it take the group's disk turn (the
// earliest file in walk order among those waiting goes first) and finish
// the file with ordinary reads. A solid-state disk is read by all workers
// at once. In read-once mode the group on the library's disk also shares
// the staging writer's lock, held with the turn, so reading and writing on
// that disk take turns too.
//
// A file that cannot be read becomes an unreadable record.
//
// A file of up to 4 MiB is read straight into the buffer it is handed on
// in and hashed there, usually with a single read. A worker first reads the
// small files of the batch it takes all at once, through the system's
// submission ring where there is one (see read_ahead): opening, checking,
// reading and closing each file then costs a fraction of a system call.
//
// Memory: a file listed at up to 128 MiB is kept whole; larger ones keep
// their first and last 16 MiB. A file that turns out longer than listed
// (it grew while being read) stops being kept whole once it passes
// 128 MiB and is then held as head and tail like a large file; its size is
// what was actually hashed.
//
// Thread safety: the functions run on several threads at once; the
// context's shared parts (budget, counters, queue, locks) are thread-safe.
// An ItemBatcher or RecordBatcher belongs to one thread.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

#include "core/base/budget.hpp"
#include "core/base/result.hpp"
#include "core/base/channel.hpp"
#include "core/scan/precount.hpp"
#include "core/scan/progress.hpp"
#include "core/sources/record.hpp"

namespace pm::zip {
class Archive;
class MemberStream;
struct Member;
}

namespace pm::read {

inline constexpr std::uint64_t kReadChunk = 4ull << 20;
inline constexpr std::uint64_t kWholeLimit = 128ull << 20;
inline constexpr std::uint64_t kPartLength = 16ull << 20;   // head and tail of a large file
inline constexpr std::uint64_t kTailCompactAt = 32ull << 20;
inline constexpr std::uint64_t kLargeReservation = 32ull << 20;

inline constexpr std::size_t kBatchItems = 32;
inline constexpr std::uint64_t kBatchBytes = 2ull << 20;  // a batch of large files is handed on sooner
inline constexpr std::size_t kBatchRecords = 256;

// Files read ahead for a worker: each listed at up to kAheadFileMax, and up
// to kAheadBytes listed in one go, so the bytes are still in the processor's
// cache when they are hashed.
inline constexpr std::uint64_t kAheadFileMax = 256ull << 10;
inline constexpr std::uint64_t kAheadBytes = 1ull << 20;

// The queue from the reading step to the fingerprint job, in batches
// (bounded: a reader waits while it is full), the channel of record
// batches to the scan's writer (bounded too), and the per-record sink the
// steps write to (answers false when the writer has gone).
using ItemBatch = std::vector<scan::ReadItem>;
using ItemQueue = scan::Channel<ItemBatch>;
using RecordBatch = std::vector<scan::ScannedFile>;
using RecordQueue = scan::Channel<RecordBatch>;
using RecordSender = std::function<bool(scan::ScannedFile&&)>;

// Counters the reading step shares with the scan and the fingerprint job.
struct ReadCounters {
  std::atomic<std::uint64_t> submitted{0};     // files handed on to be read (or read and failed)
  std::atomic<std::uint64_t> bytes_hashed{0};  // FileRead sizes of successful reads
  std::atomic<std::int64_t> queued{0};         // items handed to the pool and not yet started
  std::atomic<std::uint64_t> disk_waits{0};    // files finished with reads that may wait on the disk
};

// One disk's readers take turns for reads that wait on the disk: of the
// files waiting, the earliest in walk order goes first, so a spinning disk
// moves along the walk instead of between files.
class DiskTurns {
 public:
  void lock(std::uint64_t turn);
  void unlock();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::uint64_t> waiting_;
  bool busy_ = false;
};

// Reads into `buf` at the file position only what the page cache holds,
// never waiting on the disk: preadv2 with RWF_NOWAIT (a short count, or -1
// with errno EAGAIN when nothing is cached). Tests replace it.
using CachedRead = ssize_t (*)(int fd, void* buf, std::size_t len);
ssize_t read_cached(int fd, void* buf, std::size_t len);

// How one disk group reads, shared by its reading thread and the pool's
// workers. Everything is borrowed and must outlive every item of the group.
struct ReadContext {
  std::uint64_t light_key_min = 1ull << 20;
  const scan::SizeCounts* size_counts = nullptr;  // none: no light keys
  DecodeBudget* read_budget = nullptr;            // required
  ReadCounters* counters = nullptr;               // required
  ScanToken* token = nullptr;                     // files_read and bytes_read; optional
  DiskTurns* turns = nullptr;                     // a spinning disk: reads that wait take turns
  std::mutex* disk_lock = nullptr;                // read-once staging shares the disk: held with the turn
  CachedRead cached_read = nullptr;               // none: read_cached
};

// Sends one thread's records to the writer in batches: when kBatchRecords
// are collected and whenever flush is called (before the thread waits, and
// at its end). Without a queue every record goes to `direct` at once.
class RecordBatcher {
 public:
  explicit RecordBatcher(RecordQueue* queue, RecordSender direct = {}) : queue_(queue), direct_(std::move(direct)) {}
  RecordBatcher(const RecordBatcher&) = delete;
  RecordBatcher& operator=(const RecordBatcher&) = delete;
  ~RecordBatcher() { flush(); }

  void add(scan::ScannedFile&& record);
  void flush();
  // A sender adding to this batcher (which must outlive it).
  RecordSender sender();

 private:
  RecordQueue* queue_;
  RecordSender direct_;
  RecordBatch pending_;
};

// Hands one reading thread's items to the queue in batches of up to
// kBatchItems (sooner once they reserve kBatchBytes). Before it waits (for
// room in the queue or in the read budget) it sends what it holds, records
// first, so nothing is held back while the thread cannot go on.
class ItemBatcher {
 public:
  ItemBatcher(ItemQueue& queue, ReadCounters& counters, DecodeBudget& budget, RecordBatcher* records)
      : queue_(queue), counters_(counters), budget_(budget), records_(records) {}
  ItemBatcher(const ItemBatcher&) = delete;
  ItemBatcher& operator=(const ItemBatcher&) = delete;
  ~ItemBatcher() { (void)flush(); }

  // A read-budget permit of `bytes`, flushing before it waits for one.
  DecodePermit reserve(std::uint64_t bytes);
  // The next place in walk order.
  std::uint64_t next_turn() { return turn_++; }
  // A new item at the end of the held batch, for the caller to fill and
  // then hand on with commit() before anything else is done with the
  // batcher (a flush or a reserve may move the batch).
  scan::ReadItem& emplace();
  // Hands on the item emplace() gave; false when the queue was found closed
  // (the item is dropped and its permit given back).
  bool commit();
  // emplace() and commit() for an item made elsewhere.
  bool add(scan::ReadItem&& item);
  // Sends the items held; false when the queue was found closed.
  bool flush();

 private:
  ItemQueue& queue_;
  ReadCounters& counters_;
  DecodeBudget& budget_;
  RecordBatcher* records_;
  ItemBatch pending_;
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t turn_ = 0;
  bool closed_ = false;
};

// The scan-context form of the light-key test.
bool wants_light_key(const ReadContext& ctx, std::uint64_t size, scan::FileKind kind, std::string_view ext);

// The read-budget reservation for a file of `size` listed bytes: the size
// (at least 1) up to 128 MiB, 32 MiB above.
std::uint64_t read_reservation(std::uint64_t size);

// Fills up to out.size() bytes; 0 at the end of the data; failures carry
// the system's text.
using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
// A reader over the file position of `fd` (borrowed): interrupted reads are
// repeated, a broken pipe counts as the end, every byte counts as source
// bytes read.
ReadFn fd_reader(int fd);
// A reader over a member stream (borrowed).
ReadFn member_reader(zip::MemberStream& stream);

// Reads the rest of the data after the bytes already `taken`, hashing all
// of it with BLAKE3: the full read (head, tail, size = bytes hashed,
// bytes_read = bytes hashed, blake3). Any read failure is the error and
// every buffer is dropped.
[[nodiscard]] Result<scan::FileRead> read_and_hash_file(scan::Bytes taken, const ReadFn& read,
                                                        std::uint64_t expected_size);

// Hands the plain file at `path` for `record` (size and ext filled by the
// walk) on as a read job: reserves its read budget and counts it
// submitted. Answers true when the queue was found closed (the caller
// stops reading).
bool read_plain_file(const ReadContext& ctx, scan::ScannedFile&& record, scan::FileKind kind, std::string path,
                     ItemBatcher& items);

// Reads a read job's file (on a pool worker): on success the item holds
// the bytes and nothing is returned; on failure the permit is given back
// and the unreadable record ("read failed: {}") is returned.
[[nodiscard]] std::optional<scan::ScannedFile> read_handed_file(scan::ReadItem& item);

// Reads the read jobs of a worker's batch that are small plain files
// (listed at up to kAheadFileMax, not sampled for a light key) many at a
// time through the system's submission ring, before the worker goes through
// the batch one item at a time: read_handed_file then only hashes the bytes
// read. Jobs the ring leaves unread (see srcio/ring), and every job where
// the ring is unavailable, are read by read_handed_file as before, with the
// same outcome. Jobs whose group reads through a replaced page-cache read
// (tests) are left alone.
void read_ahead(std::span<scan::ReadItem> batch);

// Reads one member of `archive` on the calling thread and hands it on with
// its bytes: a stored member that wants a light key is sampled directly
// from the archive file open on `key_fd` (a second handle, borrowed; -1
// samples through the member stream instead), any other through the
// stream; the rest is read whole through the stream.
bool read_zip_member(const ReadContext& ctx, scan::ScannedFile record, scan::FileKind kind,
                     const zip::Archive& archive, const zip::Member& member, int key_fd, ItemBatcher& items,
                     const RecordSender& writer);

// Hands a read outcome on: an error becomes an unreadable record
// ("read failed: {}") for the writer and the permit is given back; a read
// goes to the batcher with the permit's bytes. Answers true only when the
// queue was closed (the item is then dropped and its bytes given back).
bool submit_read_file(const ReadContext& ctx, scan::ScannedFile record, scan::FileKind kind,
                      Result<scan::FileRead> outcome, DecodePermit permit, ItemBatcher& items,
                      const RecordSender& writer);

// Buffers of files held whole, reused across the files of a scan. A buffer
// freshly allocated for every file costs a page fault per 4 KiB on the
// reading worker; a returned buffer has its pages already. take_read_buffer
// gives an empty buffer (with room for `size` bytes when a kept one has
// it); give_read_buffer hands one back when its bytes are no longer needed.
// Each thread keeps for itself up to kBatchItems of those it gave back (each
// up to 4 MiB, 8 MiB in all, the largest preferred), so a pool worker reuses
// its own buffers, a batch's worth when it reads a batch at once, without a
// shared lock; beyond that at most 64 MiB are kept. drop_read_buffers frees the shared ones and the
// calling thread's (the scan calls it at its end, when its threads have
// ended and theirs are gone).
// Thread safety: any thread.
scan::Bytes take_read_buffer(std::uint64_t size);
void give_read_buffer(scan::Bytes buffer);
void drop_read_buffers();

}  // namespace pm::read
