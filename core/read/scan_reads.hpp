// The scan's reading step: every media file the walk finds is read once.
// For one entry it reserves room in the scan's read budget for the bytes it
// will hold, chooses between a light key and a full read, reads and hashes
// the file, and hands the record with its bytes to the fingerprint job
// through the scan's bounded queue. A file that cannot be read becomes an
// unreadable record and goes straight to the writer.
//
// Memory: a file listed at up to 128 MiB is kept whole; larger ones keep
// their first and last 16 MiB. A file that turns out longer than listed
// (it grew while being read) stops being kept whole once it passes
// 128 MiB and is then held as head and tail like a large file; its size is
// what was actually hashed.
//
// Thread safety: the functions run on several reading threads at once; the
// context's shared parts (budget, counters, queue, lock) are thread-safe.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/budget.hpp"
#include "core/result.hpp"
#include "core/scan/channel.hpp"
#include "core/scan/precount.hpp"
#include "core/scan/progress.hpp"
#include "core/scan/record.hpp"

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

// The queue from the reading step to the fingerprint job (bounded: a reader
// waits while it is full), and the channel to the scan's writer (answers
// false when the writer has gone).
using ItemQueue = scan::Channel<scan::ReadItem>;
using RecordSender = std::function<bool(scan::ScannedFile&&)>;

// Counters the reading step shares with the scan and the fingerprint job.
struct ReadCounters {
  std::atomic<std::uint64_t> submitted{0};     // files handled by submit_read_file
  std::atomic<std::uint64_t> bytes_hashed{0};  // FileRead sizes of successful reads
  std::atomic<std::int64_t> queued{0};         // items queued and not yet taken
};

// What one reading thread needs from its scan. Everything is borrowed and
// must outlive the calls.
struct ReadContext {
  std::uint64_t light_key_min = 1ull << 20;
  const scan::SizeCounts* size_counts = nullptr;  // none: no light keys
  DecodeBudget* read_budget = nullptr;            // required
  ReadCounters* counters = nullptr;               // required
  ScanToken* token = nullptr;                     // files_read and bytes_read; optional
  std::mutex* disk_lock = nullptr;                // held around each file's read when given
  // Takes an item that costs less to finish here than to hand to the pool
  // (true, the item moved from); optional.
  const std::function<bool(scan::ReadItem&)>* finish_here = nullptr;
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

// Reads the plain file at `path` for `record` (size, ext and kind already
// filled by the walk) and submits it. Answers true when the queue was found
// closed (the caller stops reading).
bool read_plain_file(const ReadContext& ctx, scan::ScannedFile record, scan::FileKind kind,
                     const std::string& path, ItemQueue& items, const RecordSender& writer);

// The same for one member of `archive`: a stored member that wants a light
// key is sampled directly from the archive file open on `key_fd` (a second
// handle, borrowed; -1 samples through the member stream instead), any
// other through the stream; the rest is read whole through the stream.
bool read_zip_member(const ReadContext& ctx, scan::ScannedFile record, scan::FileKind kind,
                     const zip::Archive& archive, const zip::Member& member, int key_fd, ItemQueue& items,
                     const RecordSender& writer);

// Hands a read outcome on: an error becomes an unreadable record
// ("read failed: {}") for the writer and the permit is given back; a read
// goes on the queue with the permit's bytes. Answers true only when the
// queue was closed (the item is then dropped and its bytes given back).
bool submit_read_file(const ReadContext& ctx, scan::ScannedFile record, scan::FileKind kind,
                      Result<scan::FileRead> outcome, DecodePermit permit, ItemQueue& items,
                      const RecordSender& writer);

// Buffers of files held whole, reused across the files of a scan. A buffer
// freshly allocated for every file costs a page fault per 4 KiB on the
// reading thread, which is the scan's one reader of a disk; a returned
// buffer has its pages already. take_read_buffer gives an empty buffer
// (with room for `size` bytes when a kept one has it); give_read_buffer
// hands one back when its bytes are no longer needed. At most 64 MiB are
// kept; drop_read_buffers frees them (the scan calls it at its end).
// Thread safety: any thread.
scan::Bytes take_read_buffer(std::uint64_t size);
void give_read_buffer(scan::Bytes buffer);
void drop_read_buffers();

// Marks a cloud placeholder: kind "video" or "photo", verdict skipped with
// the reason "cloud placeholder". It is never read.
void entry_kind_label(scan::ScannedFile& record, bool is_video);
inline void mark_cloud_placeholder(scan::ScannedFile& record, bool is_video) {
  entry_kind_label(record, is_video);
}

}  // namespace pm::read
