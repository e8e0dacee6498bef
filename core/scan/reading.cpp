#include "core/scan/reading.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/hash/hash.hpp"
#include "core/hash/stream.hpp"
#include "core/scan/light_key.hpp"
#include "core/sources/open.hpp"
#include "core/sources/ring.hpp"
#include "core/archive/zip.hpp"

namespace pm::read {
namespace {

using scan::Bytes;
using scan::FileKind;
using scan::FileRead;

// Keeps what a full read holds of the data. Whole-keeping appends every
// byte to the head until kWholeLimit is passed (a file that grew while
// being read); from then on, and for large files from the start, the head
// holds the first kPartLength bytes and the tail the last ones, compacted
// whenever it passes kTailCompactAt.
class Keeper {
 public:
  Keeper(Bytes taken, std::uint64_t expected)
      : whole_(expected <= kWholeLimit),
        head_(taken.empty() && whole_ ? take_read_buffer(expected) : std::move(taken)) {
    const std::uint64_t want = whole_ ? std::max<std::uint64_t>(head_.size(), expected)
                                      : std::max<std::uint64_t>(head_.size(), kPartLength);
    head_.reserve(want);
    if (!whole_ && head_.size() > kPartLength) split_head();
  }

  void add(std::span<const std::uint8_t> bytes) {
    if (whole_) {
      head_.insert(head_.end(), bytes.begin(), bytes.end());
      if (head_.size() > kWholeLimit) {
        whole_ = false;
        split_head();
      }
      return;
    }
    const std::size_t to_head = head_.size() < kPartLength
                                    ? std::min<std::size_t>(bytes.size(), kPartLength - head_.size())
                                    : 0;
    head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(to_head));
    tail_.insert(tail_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(to_head), bytes.end());
    if (tail_.size() > kTailCompactAt) keep_last(tail_, kPartLength);
  }

  // Head and tail at the end of a read of `total` bytes.
  void finish(FileRead& out, std::uint64_t total) {
    if (!whole_ && tail_.size() > kPartLength) keep_last(tail_, kPartLength);
    if (head_.size() + tail_.size() == total && !tail_.empty()) {
      head_.insert(head_.end(), tail_.begin(), tail_.end());
      tail_.clear();
      tail_.shrink_to_fit();
    }
    out.head = std::move(head_);
    out.tail = std::move(tail_);
    out.tail_offset = total - out.tail.size();
  }

 private:
  static void keep_last(Bytes& b, std::size_t n) {
    if (b.size() <= n) return;
    std::memmove(b.data(), b.data() + (b.size() - n), n);
    b.resize(n);
  }
  void split_head() {
    tail_.assign(head_.begin() + static_cast<std::ptrdiff_t>(kPartLength), head_.end());
    head_.resize(kPartLength);
    head_.shrink_to_fit();
    keep_last(tail_, kPartLength);
  }

  bool whole_;
  Bytes head_;
  Bytes tail_;
};

constexpr std::uint64_t kKeptBufferBytes = 64ull << 20;
constexpr std::size_t kKeptBuffers = 96;

struct BufferShelf {
  std::mutex mu;
  std::vector<Bytes> buffers;
  std::uint64_t bytes = 0;
};

BufferShelf& shelf() {
  static BufferShelf s;
  return s;
}

// Each thread keeps buffers it gave back, for its own next files: a pool
// worker gives back the buffers of the files it has just finished and takes
// them again for the next ones, without the shelf's lock that every worker
// shares. They go when the thread ends (the scan's threads end with the
// scan).
constexpr std::uint64_t kThreadBufferBytes = 4ull << 20;  // the largest kept
constexpr std::uint64_t kThreadKeptBytes = 8ull << 20;    // all kept by one thread
constexpr std::size_t kThreadBuffers = kBatchItems;

struct ThreadBuffers {
  std::vector<Bytes> kept;
  std::uint64_t bytes = 0;

  // A kept buffer with room for `size`, preferring one already that long:
  // a buffer made longer is zero-filled where it grows, which for small
  // files costs about a third of reading them. Among those long enough the
  // shortest is taken, else the longest.
  Bytes take(std::uint64_t size) {
    std::size_t best = kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Bytes& b = kept[i];
      if (b.capacity() < size || b.capacity() == 0) continue;
      if (best == kept.size()) {
        best = i;
        continue;
      }
      const std::uint64_t have = kept[best].size(), len = b.size();
      if (have >= size ? (len >= size && len < have) : len > have) best = i;
    }
    if (best == kept.size()) return {};
    Bytes out = std::move(kept[best]);
    kept[best] = std::move(kept.back());
    kept.pop_back();
    bytes -= out.capacity();
    return out;
  }
  // Keeps `buffer` if it fits, else in place of the smallest kept one when
  // that is smaller; gives back what is not kept (empty when nothing).
  Bytes keep(Bytes buffer) {
    const std::uint64_t room = buffer.capacity();
    if (room == 0 || room > kThreadBufferBytes) return buffer;
    if (kept.size() < kThreadBuffers && bytes + room <= kThreadKeptBytes) {
      bytes += room;
      kept.push_back(std::move(buffer));
      return {};
    }
    auto smallest = std::min_element(kept.begin(), kept.end(),
                                     [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() >= room || bytes - smallest->capacity() + room > kThreadKeptBytes) return buffer;
    bytes = bytes - smallest->capacity() + room;
    std::swap(*smallest, buffer);
    return buffer;
  }
};

ThreadBuffers& thread_buffers() {
  thread_local ThreadBuffers kept;
  return kept;
}

// One read buffer per reading thread, reused across files. Left
// uninitialised: it is only ever read where a read has filled it, and a
// small file touches only its first pages.
std::span<std::uint8_t> chunk_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadChunk]);
  return {buf.get(), kReadChunk};
}

// A file opened with O_NONBLOCK left set: the system ignores it for regular
// files on local disks, but one that honours it refuses with EAGAIN rather
// than wait; the file is then made blocking and read again.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
  bool made_blocking = false;
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) {
      if (n > 0) srcio::add_source_bytes_read(static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE) return std::size_t{0};
    if (err == EAGAIN && !made_blocking) {
      made_blocking = true;
      if (srcio::make_blocking(fd)) continue;
    }
    return std::unexpected(srcio::os_error_text(err));
  }
}

}  // namespace

namespace {

// A kept buffer with room for `size` bytes, or an empty one. Kept buffers
// keep the length and bytes of their last file: a buffer read into directly
// is made longer with zeros only where it grows.
Bytes take_kept_buffer(std::uint64_t size) {
  if (Bytes own = thread_buffers().take(size); own.capacity() != 0) return own;
  auto& s = shelf();
  std::lock_guard lock(s.mu);
  // The smallest kept buffer that has the room, so large ones stay for
  // large files.
  std::size_t best = s.buffers.size();
  for (std::size_t i = 0; i < s.buffers.size(); ++i)
    if (s.buffers[i].capacity() >= size &&
        (best == s.buffers.size() || s.buffers[i].capacity() < s.buffers[best].capacity()))
      best = i;
  if (best == s.buffers.size()) return {};
  Bytes out = std::move(s.buffers[best]);
  s.buffers[best] = std::move(s.buffers.back());
  s.buffers.pop_back();
  s.bytes -= out.capacity();
  return out;
}

// A buffer of exactly `size` bytes to read into; what it held before is
// still there. A new one gets room for at least `room` bytes, so that once
// kept it serves any later file up to that size, instead of each larger
// file making another new one.
Bytes take_sized_buffer(std::uint64_t size, std::uint64_t room = 0) {
  Bytes out = take_kept_buffer(size);
  if (out.capacity() < size) out.reserve(std::max(size, room));
  out.resize(size);
  return out;
}

}  // namespace

Bytes take_read_buffer(std::uint64_t size) {
  Bytes out = take_kept_buffer(size);
  out.clear();
  return out;
}

void give_read_buffer(Bytes buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kKeptBufferBytes / 4) return;
  buffer = thread_buffers().keep(std::move(buffer));
  const std::uint64_t room = buffer.capacity();
  if (room == 0) return;
  auto& s = shelf();
  std::lock_guard lock(s.mu);
  if (s.buffers.size() >= kKeptBuffers || s.bytes + room > kKeptBufferBytes) return;
  s.bytes += room;
  s.buffers.push_back(std::move(buffer));
}

void drop_read_buffers() {
  std::vector<Bytes>().swap(thread_buffers().kept);
  thread_buffers().bytes = 0;
  std::vector<Bytes> gone;
  auto& s = shelf();
  std::lock_guard lock(s.mu);
  gone.swap(s.buffers);
  s.bytes = 0;
}

bool wants_light_key(const ReadContext& ctx, std::uint64_t size, FileKind kind, std::string_view ext) {
  return read::wants_light_key(size, kind, ext, ctx.light_key_min, ctx.size_counts);
}

std::uint64_t read_reservation(std::uint64_t size) {
  return size <= kWholeLimit ? std::max<std::uint64_t>(size, 1) : kLargeReservation;
}

ReadFn fd_reader(int fd) {
  return [fd](std::span<std::uint8_t> out) { return read_some(fd, out); };
}

ReadFn member_reader(zip::MemberStream& stream) {
  return [&stream](std::span<std::uint8_t> out) { return stream.read(out); };
}

Result<FileRead> read_and_hash_file(Bytes taken, const ReadFn& read, std::uint64_t expected_size) {
  hash::Blake3 hasher;
  hasher.update(std::span<const std::uint8_t>(taken));
  const std::uint64_t taken_size = taken.size();
  Keeper keeper(std::move(taken), expected_size);
  auto rest = hashio::read_and_hash(read, chunk_buffer(), hasher, [&keeper](std::span<const std::uint8_t> got) {
    keeper.add(got);
    return Result<void>{};
  });
  if (!rest) return std::unexpected(std::move(rest.error()));
  const std::uint64_t total = taken_size + *rest;
  FileRead out;
  keeper.finish(out, total);
  out.size = total;
  out.bytes_read = total;
  out.blake3 = hasher.hex();
  return out;
}

void DiskTurns::lock(std::uint64_t turn) {
  std::unique_lock lock(mutex_);
  waiting_.insert(turn);
  changed_.wait(lock, [&] { return !busy_ && *waiting_.begin() == turn; });
  waiting_.erase(waiting_.begin());
  busy_ = true;
}

void DiskTurns::unlock() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  changed_.notify_all();
}

std::size_t DiskTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

ssize_t read_cached(int fd, void* buf, std::size_t len) {
  iovec iov{buf, len};
  return ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
}

void RecordBatcher::add(scan::ScannedFile&& record) {
  if (!queue_) {
    if (direct_) direct_(std::move(record));
    return;
  }
  if (pending_.capacity() == 0) {
    pending_ = queue_->take_spare();
    pending_.reserve(kBatchRecords);
  }
  pending_.push_back(std::move(record));
  if (pending_.size() >= kBatchRecords) flush();
}

void RecordBatcher::flush() {
  if (pending_.empty() || !queue_) return;
  (void)queue_->send(std::exchange(pending_, {}));
}

RecordSender RecordBatcher::sender() {
  return [this](scan::ScannedFile&& record) {
    add(std::move(record));
    return true;
  };
}

DecodePermit ItemBatcher::reserve(std::uint64_t bytes) {
  if (auto permit = budget_.try_take(bytes)) return std::move(*permit);
  // The room comes back only when the pool finishes items: those held here
  // must reach it first.
  (void)flush();
  if (records_) records_->flush();
  return budget_.acquire(bytes);
}

scan::ReadItem& ItemBatcher::emplace() {
  if (pending_.capacity() == 0) {
    pending_ = queue_.take_spare();
    pending_.reserve(kBatchItems);
  }
  return pending_.emplace_back();
}

bool ItemBatcher::commit() {
  const std::uint64_t reserved = pending_.back().reserved;
  if (closed_) {
    pending_.pop_back();
    budget_.release(reserved);
    return false;
  }
  pending_bytes_ += reserved;
  if (pending_.size() >= kBatchItems || pending_bytes_ >= kBatchBytes) return flush();
  return true;
}

bool ItemBatcher::add(scan::ReadItem&& item) {
  emplace() = std::move(item);
  return commit();
}

bool ItemBatcher::flush() {
  if (pending_.empty()) return !closed_;
  ItemBatch batch = std::exchange(pending_, {});
  pending_bytes_ = 0;
  const auto n = static_cast<std::int64_t>(batch.size());
  std::uint64_t reserved = 0;
  for (const auto& item : batch) reserved += item.reserved;
  counters_.queued.fetch_add(n, std::memory_order_relaxed);
  if (!closed_ && queue_.try_send(batch)) return true;
  if (records_) records_->flush();  // this thread is about to wait
  if (!closed_ && queue_.send(std::move(batch))) return true;
  closed_ = true;
  counters_.queued.fetch_sub(n, std::memory_order_relaxed);
  budget_.release(reserved);
  return false;
}

namespace {

// The light-key attempt's head read counts in the statistics when the
// attempt gave no key and the data was read again.
void add_refused_attempt(Result<FileRead>& r, std::uint64_t size) {
  if (r) r->bytes_read += std::min(size, kHeadLength);
}

// The group's disk for one file's reads that may wait on it: its turn on a
// spinning disk, then the staging writer's lock. Taken at most once; given
// back when the hold ends.
class DiskHold {
 public:
  DiskHold(const ReadContext& ctx, std::uint64_t turn) : ctx_(ctx), turn_(turn) {}
  DiskHold(const DiskHold&) = delete;
  DiskHold& operator=(const DiskHold&) = delete;
  ~DiskHold() {
    if (!held_) return;
    if (ctx_.disk_lock) ctx_.disk_lock->unlock();
    if (ctx_.turns) ctx_.turns->unlock();
  }
  // Whether the group's disk is shared at all (else reads never take it).
  bool shared() const { return ctx_.turns || ctx_.disk_lock; }
  void take() {
    if (held_ || !shared()) return;
    held_ = true;
    if (ctx_.turns) ctx_.turns->lock(turn_);
    if (ctx_.disk_lock) ctx_.disk_lock->lock();
    ctx_.counters->disk_waits.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  const ReadContext& ctx_;
  const std::uint64_t turn_;
  bool held_ = false;
};

// A reader over the file position of `fd` that takes what the page cache
// holds without waiting and, from the first read that would wait, takes
// the disk and reads on with ordinary reads.
ReadFn cached_first_reader(int fd, DiskHold& hold, CachedRead cached) {
  return [fd, &hold, cached, waiting = false](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
    while (!waiting) {
      const ssize_t n = cached(fd, out.data(), out.size());
      if (n >= 0) {
        // A short count is what the cache held (or the end); the next call
        // asks again and then gets the end or a refusal.
        if (n > 0) srcio::add_source_bytes_read(static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
        if (err == EPIPE) return std::size_t{0};
        return std::unexpected(srcio::os_error_text(err));
      }
      hold.take();
      waiting = true;
    }
    return read_some(fd, out);
  };
}

// A file whose bytes, all of them, were read at once.
FileRead read_at_once(Bytes bytes) {
  FileRead whole;
  whole.blake3 = hash::blake3_hex(std::span<const std::uint8_t>(bytes));
  whole.size = bytes.size();
  whole.bytes_read = whole.size;
  whole.tail_offset = whole.size;
  whole.head = std::move(bytes);
  return whole;
}

// A file the open found at most kReadChunk long is read straight into the
// buffer it is handed on in, and hashed there: no copy out of a read
// buffer. A read that comes back short exactly at the size the open found
// is the file's end (a regular file's read stops short only there; a
// page-cache read may stop short sooner, never later), so a file read at
// once needs no second read to learn its end. One byte more than that size
// is asked for, so a file grown since the open shows itself; it is then
// read on to its end like any other.
Result<FileRead> read_small_whole(std::uint64_t opened_size, const ReadFn& read, std::uint64_t listed_size) {
  const std::uint64_t room = opened_size + 1;
  Bytes buf = take_sized_buffer(room);
  std::uint64_t got = 0;
  while (got < room) {
    const std::span<std::uint8_t> out(buf.data() + got, room - got);
    auto n = read(out);
    if (!n) {
      give_read_buffer(std::move(buf));
      return std::unexpected(std::move(n.error()));
    }
    got += *n;
    if (*n == 0 || (*n < out.size() && got == opened_size)) break;
  }
  buf.resize(got);
  if (got == room) return read_and_hash_file(std::move(buf), read, listed_size);
  return read_at_once(std::move(buf));
}

// The folder of the last file this thread opened, kept open: the next file
// of the same folder (a worker's batch is mostly one folder's) is opened by
// its name inside it, and the system does not walk the whole path again.
// Closed when the thread ends.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A handle on `folder`; -1 when it cannot be opened.
  int of(std::string_view folder) {
    if (fd_ >= 0 && folder == folder_) return fd_;
    if (fd_ >= 0) ::close(fd_);
    folder_.assign(folder);
    fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd_;
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

// Opens `path` by its name in the kept handle of its folder. Any failure
// is the full path's own: a folder removed and made again under the same
// path, or one that cannot be opened, is never read through a stale handle.
FolderHandle& thread_folder() {
  thread_local FolderHandle folder;
  return folder;
}

// Where the name of `path` starts, after its folder; npos when it has no
// folder of its own to be opened in.
std::size_t name_start(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::string_view::npos;
  return slash + 1;
}

srcio::OpenResult<srcio::SourceFile> open_in_folder(const std::string& path, const srcio::OpenOptions& options) {
  const auto name = name_start(path);
  if (name == std::string::npos) return srcio::open_with_retry(path, options);
  const auto slash = name - 1;
  const int folder_fd = thread_folder().of(std::string_view(path).substr(0, slash));
  if (folder_fd >= 0)
    if (auto file = srcio::open_with_retry_at(folder_fd, path.c_str() + slash + 1, options)) return file;
  return srcio::open_with_retry(path, options);
}

Result<FileRead> read_plain(const ReadContext& ctx, const std::string& path, std::uint64_t size, FileKind kind,
                            bool light, std::uint64_t turn) {
  srcio::OpenOptions open_options;
  // Sampling makes positioned reads of its own; whole reads handle a
  // non-blocking refusal themselves.
  open_options.keep_nonblocking = !light;
  auto file = open_in_folder(path, open_options);
  if (!file) return std::unexpected(std::move(file.error().text));
  const int fd = file->fd();
  DiskHold hold(ctx, turn);
  if (light) {
    // Sampling seeks about the file: on a shared disk it is done in turn.
    hold.take();
    auto keyed = light_key_file(fd, 0, size, kind);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (*keyed) return std::move(**keyed);
    // Sampling used positioned reads; the file position is still 0, but a
    // seek makes that explicit and catches a file that cannot seek.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(srcio::os_error_text(errno));
    auto whole = read_and_hash_file({}, fd_reader(fd), size);
    add_refused_attempt(whole, size);
    return whole;
  }
  const ReadFn reader =
      hold.shared() ? cached_first_reader(fd, hold, ctx.cached_read ? ctx.cached_read : &read_cached) : fd_reader(fd);
  if (file->size() <= kReadChunk) return read_small_whole(file->size(), reader, size);
  return read_and_hash_file({}, reader, size);
}

scan::ScannedFile unreadable(scan::ScannedFile record, FileKind kind, std::string error) {
  record.kind = kind;
  record.verdict = scan::Verdict{scan::Outcome::unreadable, fmt::format("read failed: {}", error)};
  record.error = std::move(error);
  return record;
}

// Fills `item` (a new slot of the batch) with a record handed on with its
// read permit. The record is moved once, into its place in the batch.
void hand_on(scan::ReadItem& item, scan::ScannedFile&& record, FileKind kind, DecodePermit& permit) {
  item.record = std::move(record);
  item.record.kind = kind;
  item.is_json = kind == FileKind::sidecar && item.record.ext == "json";
  item.reserved = permit.detach();
}

void count_read(const ReadContext& ctx, const FileRead& read) {
  if (ctx.token) {
    ctx.token->files_read.fetch_add(1, std::memory_order_relaxed);
    ctx.token->bytes_read.fetch_add(read.bytes_read, std::memory_order_relaxed);
  }
  ctx.counters->bytes_hashed.fetch_add(read.size, std::memory_order_relaxed);
}

}  // namespace

bool read_plain_file(const ReadContext& ctx, scan::ScannedFile&& record, FileKind kind, std::string path,
                     ItemBatcher& items) {
  DecodePermit permit = items.reserve(read_reservation(record.size));
  ctx.counters->submitted.fetch_add(1, std::memory_order_relaxed);
  scan::ReadItem& item = items.emplace();
  hand_on(item, std::move(record), kind, permit);
  item.path = std::move(path);
  item.reads = &ctx;
  item.turn = items.next_turn();
  return !items.commit();
}

void read_ahead(std::span<scan::ReadItem> batch) {
  static const srcio::RingBuffer buffer = [](std::uint64_t size) { return take_sized_buffer(size, kAheadFileMax); };
  std::array<srcio::RingFile, srcio::kRingFiles> files;
  std::array<scan::ReadItem*, srcio::kRingFiles> owners{};
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  std::string_view folder;
  bool ring = true;
  // Files not in the page cache are left unread by the ring and read again
  // the ordinary way: where a whole group of files was not (a cold disk),
  // this thread reads the next batches the ordinary way at once, trying
  // again now and then.
  thread_local unsigned cold_batches = 0;
  if (cold_batches > 0) {
    --cold_batches;
    return;
  }
  constexpr std::size_t kColdGroup = 4;
  constexpr unsigned kColdSkip = 8;
  // Reads the files gathered (all of one folder); false when there is no
  // ring to read them with, or the disk looks cold.
  auto read_gathered = [&] {
    const int folder_fd = n == 0 ? -1 : thread_folder().of(folder);
    if (folder_fd >= 0) {
      for (std::size_t i = 0; i < n; ++i) files[i].folder_fd = folder_fd;
      ring = srcio::read_small_files(std::span(files.data(), n), buffer);
      if (ring && n >= kColdGroup && std::none_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n),
                                                  [](const srcio::RingFile& f) { return f.read; })) {
        cold_batches = kColdSkip;
        ring = false;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto& f = files[i];
      if (f.read) {
        owners[i]->read.head = std::move(f.bytes);
        owners[i]->read_ahead = true;
      } else if (f.bytes.capacity() != 0) {
        give_read_buffer(std::move(f.bytes));
      }
      f = srcio::RingFile{};
    }
    n = 0;
    bytes = 0;
    return ring;
  };
  for (auto& item : batch) {
    if (item.path.empty() || !item.reads || item.reads->cached_read || item.read_ahead) continue;
    const scan::ScannedFile& rec = item.record;
    if (rec.size > kAheadFileMax || wants_light_key(*item.reads, rec.size, rec.kind, rec.ext)) continue;
    const auto name = name_start(item.path);
    if (name == std::string::npos) continue;
    const std::string_view its_folder = std::string_view(item.path).substr(0, name - 1);
    if (n > 0 && (n == files.size() || bytes + rec.size > kAheadBytes || its_folder != folder))
      if (!read_gathered()) return;
    folder = its_folder;
    files[n].name = item.path.c_str() + name;
    // Up to the largest size read whole at once: a file grown a little
    // since it was listed is still read here.
    files[n].max_size = kReadChunk;
    owners[n] = &item;
    bytes += rec.size;
    ++n;
  }
  (void)read_gathered();
}

std::optional<scan::ScannedFile> read_handed_file(scan::ReadItem& item) {
  const ReadContext& ctx = *item.reads;
  scan::ScannedFile& rec = item.record;
  if (item.read_ahead) {
    item.read_ahead = false;
    item.path.clear();
    item.read = read_at_once(std::move(item.read.head));
    srcio::add_source_bytes_read(item.read.size);
    count_read(ctx, item.read);
    return std::nullopt;
  }
  const bool light = wants_light_key(ctx, rec.size, rec.kind, rec.ext);
  auto outcome = read_plain(ctx, item.path, rec.size, rec.kind, light, item.turn);
  item.path.clear();
  if (!outcome) {
    ctx.read_budget->release(std::exchange(item.reserved, 0));
    return unreadable(std::move(rec), rec.kind, std::move(outcome.error()));
  }
  count_read(ctx, *outcome);
  item.read = std::move(*outcome);
  return std::nullopt;
}

bool read_zip_member(const ReadContext& ctx, scan::ScannedFile record, FileKind kind, const zip::Archive& archive,
                     const zip::Member& member, int key_fd, ItemBatcher& items, const RecordSender& writer) {
  const std::uint64_t size = member.size;
  DecodePermit permit = items.reserve(read_reservation(size));
  const bool light = wants_light_key(ctx, size, kind, record.ext);
  Result<FileRead> outcome = [&]() -> Result<FileRead> {
    DiskHold hold(ctx, items.next_turn());
    hold.take();
    if (light && key_fd >= 0 && member.method == 0 && member.fault.empty()) {
      if (auto offset = archive.data_offset(member)) {
        auto keyed = light_key_file(key_fd, *offset, size, kind);
        if (!keyed) return std::unexpected(std::move(keyed.error()));
        if (*keyed) return std::move(**keyed);
        auto stream = archive.open_member(member);
        if (!stream) return std::unexpected(std::move(stream.error()));
        auto whole = read_and_hash_file({}, member_reader(*stream), size);
        add_refused_attempt(whole, size);
        return whole;
      }
    }
    auto stream = archive.open_member(member);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (light) {
      auto sample = light_key_member(*stream, size, kind);
      if (!sample) return std::unexpected(std::move(sample.error()));
      if (sample->read) return std::move(*sample->read);
      return read_and_hash_file(std::move(sample->taken), member_reader(*stream), size);
    }
    return read_and_hash_file({}, member_reader(*stream), size);
  }();
  return submit_read_file(ctx, std::move(record), kind, std::move(outcome), std::move(permit), items, writer);
}

bool submit_read_file(const ReadContext& ctx, scan::ScannedFile record, FileKind kind, Result<FileRead> outcome,
                      DecodePermit permit, ItemBatcher& items, const RecordSender& writer) {
  ctx.counters->submitted.fetch_add(1, std::memory_order_relaxed);
  if (!outcome) {
    permit.release();
    if (writer) writer(unreadable(std::move(record), kind, std::move(outcome.error())));
    return false;
  }
  count_read(ctx, *outcome);
  scan::ReadItem& item = items.emplace();
  hand_on(item, std::move(record), kind, permit);
  item.read = std::move(*outcome);
  return !items.commit();
}

}  // namespace pm::read
