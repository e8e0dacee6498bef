/*
 * Reads files, zip members and other byte sources in chunks, hashing them with BLAKE3 and
 * optionally SHA-256 while handing the same bytes to a sink. Callers' files are opened, wrapped in
 * a reader and passed to hash_stream, which borrows a per-thread buffer and runs digest_all. The
 * unbuffered path brings its own read function to that loop and falls back to flushed, buffered
 * reads when direct I/O is refused. read_verified slips a sampling reader in between to compare
 * the data with what a scan recorded. Errors travel as IoError, whose source_read flag marks
 * failures of the source rather than of the sink.
 */
#include "core/hash/stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/sources/open.hpp"

namespace pm::hashio {
namespace {

// Buffered reads: large enough to amortise the system call, small enough to
// stay in the cache between the copy out of the page cache and the hash.
constexpr std::size_t kChunk = 256 * 1024;
// Unbuffered reads go to the device: larger requests.
constexpr std::size_t kDirectChunk = 4 * 1024 * 1024;

// A thread's reused read buffers. Fresh memory costs a page fault per 4 KiB
// on first touch, so buffers are kept per thread and handed out again.
class Buffer {
 public:
  // Reuses an idle block only on an exact match of size and alignment, and takes it off the list
  // so that two live buffers never share memory. aligned_alloc wants a size that is a multiple of
  // the alignment, and the users here keep to that: 262144 = 4096 * 64. A failed allocation leaves
  // data_ null, which ok() reports.
  Buffer(std::size_t size, std::size_t align) : size_(size), align_(align) {
    auto& pool = free_list();
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      if (it->size == size && it->align == align) {
        data_ = it->data;
        pool.erase(it);
        return;
      }
    }
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(align, size));
  }
  ~Buffer() {
    if (!data_) return;
    auto& pool = free_list();
    // A thread keeps at most four idle blocks; further ones are freed, which bounds the memory it
    // holds between hashes.
    if (pool.size() < 4)
      pool.push_back({data_, size_, align_});
    else
      std::free(data_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::span<std::uint8_t> span() const { return {data_, size_}; }

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t size, align;
  };
  // Block does not own its memory, so the pool frees the idle blocks when the thread ends.
  struct Pool {
    std::vector<Block> blocks;
    ~Pool() {
      for (auto& b : blocks) std::free(b.data);
    }
  };
  static std::vector<Block>& free_list() {
    thread_local Pool pool;
    return pool.blocks;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_, align_;
};

ErrorKind kind_of(int err) {
  switch (err) {
    case EINTR: return ErrorKind::interrupted;
    case ENOENT: case ENOTDIR: return ErrorKind::not_found;
    case EACCES: case EPERM: return ErrorKind::permission_denied;
    case EBUSY: case ETXTBSY: case EAGAIN: return ErrorKind::resource_busy;
    case ENOMEM: return ErrorKind::out_of_memory;
    case EEXIST: return ErrorKind::already_exists;
    default: return ErrorKind::other;
  }
}

IoError invalid(std::string text) { return IoError{ErrorKind::invalid_data, std::move(text), false}; }

// Logical sector size of the device holding `fd`, from sysfs (a partition's
// own folder has no queue/, its disk's has).
std::optional<std::uint32_t> sector_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::string base = fmt::format("/sys/dev/block/{}:{}/", major(st.st_dev), minor(st.st_dev));
  // For a partition 8:1, /sys/dev/block/8:1 is a symbolic link into the disk's own folder, so
  // "../" is resolved from the link's target and reaches the disk's queue/.
  for (const char* rel : {"queue/logical_block_size", "../queue/logical_block_size"}) {
    std::ifstream in(base + rel);
    std::uint64_t v = 0;
    // Zero counts as unknown, and the upper bound keeps the cast from cutting off high bits.
    if (in >> v && v > 0 && v <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// Collects the head and tail samples of a light key while passing reads on.
class SamplingReader final : public ByteReader {
 public:
  SamplingReader(ByteReader& inner, std::uint64_t size, bool sample, bool want_tail)
      : inner_(inner), size_(size), sample_(sample), want_tail_(want_tail) {
    head_len_ = std::min(size, kLightHeadBytes);
    const std::uint64_t from_end = size > kLightTailBytes ? size - kLightTailBytes : 0;
    // The tail never overlaps the head. If the head were 100 bytes and the tail 50, a 120-byte
    // file would have the head 0 to 100 and the tail 100 to 120, and an 80-byte file would have an
    // empty tail.
    tail_start_ = std::max(head_len_, from_end);
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      auto n = inner_.read(out);
      if (!n) {
        if (n.error().kind == ErrorKind::interrupted) continue;
        IoError e = std::move(n.error());
        // Errors of the sink do not pass through this reader, so the flag tells a failing source
        // from a failing destination. is_unreadable_source depends on it.
        e.source_read = true;
        return std::unexpected(std::move(e));
      }
      const std::uint64_t start = pos_;
      pos_ += *n;
      // Samples only from reads that stay within the recorded size: the
      // memory they take is bounded whatever the file does.
      if (sample_ && pos_ <= size_) {
        copy_range(out.data(), start, pos_, 0, head_len_, head_);
        if (want_tail_) copy_range(out.data(), start, pos_, tail_start_, size_, tail_);
      }
      return *n;
    }
  }

  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }

 private:
  static void copy_range(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, std::uint64_t lo,
                         std::uint64_t hi, std::string& into) {
    const std::uint64_t a = std::max(from, lo), b = std::min(to, hi);
    // A read covering 100 to 200 against the wanted range 0 to 150 gives a = 100 and b = 150, so
    // 50 bytes are taken from data + 0. A range spread over several reads is appended piece by
    // piece, in order because pos_ only grows.
    if (a < b) into.append(reinterpret_cast<const char*>(data + (a - from)), b - a);
  }

  ByteReader& inner_;
  std::uint64_t size_;
  bool sample_, want_tail_;
  std::uint64_t head_len_ = 0, tail_start_ = 0, pos_ = 0;
  std::string head_, tail_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The one read-and-hash loop with the optional SHA-256 and copy beside it,
// shared by the buffered and the unbuffered reads.
template <typename Read>
IoResult<FileDigests> digest_all(Read& read, std::span<std::uint8_t> buffer, ByteSink* sink, bool with_sha256) {
  hash::Blake3 b3;
  std::optional<hash::Sha256> sha;
  if (with_sha256) sha.emplace();
  auto total = read_and_hash(read, buffer, b3, [&](std::span<const std::uint8_t> got) -> IoResult<void> {
    if (sha) sha->update(got);
    if (sink) return sink->write_all(got);
    return {};
  });
  if (!total) return std::unexpected(std::move(total.error()));
  FileDigests d;
  d.bytes = *total;
  d.blake3 = b3.hex();
  if (sha) {
    // A crypto failure during an update shows up only here, after the input was read and passed to
    // the sink. The BLAKE3 result is then dropped too.
    auto h = sha->hex();
    if (!h) return std::unexpected(IoError{ErrorKind::other, h.error()});
    d.sha256 = std::move(*h);
  }
  return d;
}

// Reads with O_DIRECT, past the page cache. On an error, fall_back tells hash_file that direct I/O
// was refused (EINVAL at the open or at a read) and that another way of reading may still work;
// with other errors it stays false.
IoResult<FileDigests> hash_unbuffered(const std::filesystem::path& path, bool with_sha256, bool& fall_back) {
  fall_back = false;
  auto fd = open_for_reading(path, O_DIRECT);
  if (!fd) {
    // File systems without direct I/O refuse the flag at the open.
    if (fd.error().os_errno == EINVAL) fall_back = true;
    return std::unexpected(fd.error());
  }
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t align = alignment_for_sector_size(sector_size_of(fd->get()));
  // Rounds up to a multiple of align, since direct I/O needs aligned addresses and lengths. With
  // align 4096, 4194304 is already a multiple and stays as it is; the rounding matters if
  // kDirectChunk changes.
  const std::size_t len = (kDirectChunk + align - 1) / align * align;
  Buffer buf(len, align);
  if (!buf.ok()) return std::unexpected(IoError{ErrorKind::out_of_memory, "cannot allocate the read buffer"});
  bool last_piece = false;
  const auto read = [&](std::span<std::uint8_t> out) -> IoResult<std::size_t> {
    // After an uneven piece the file offset is no longer aligned and another direct read could
    // fail with EINVAL, so the end is reported without a system call. With align 4096, a piece of
    // 10000 bytes leaves 10000 % 4096 = 1808 and sets last_piece; an even piece is followed by
    // another read until one returns 0.
    if (last_piece) return 0;
    for (;;) {
      const ssize_t n = ::read(fd->get(), out.data(), out.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) {
          fall_back = true;
          return std::unexpected(os_error(EINVAL));
        }
        return std::unexpected(os_error(errno));
      }
      // A piece short of the alignment is the file's last.
      last_piece = static_cast<std::size_t>(n) % align != 0;
      return static_cast<std::size_t>(n);
    }
  };
  return digest_all(read, buf.span(), nullptr, with_sha256);
}

}  // namespace

IoError os_error(int err, std::string_view context) {
  std::string text = io::os_error_text(err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return IoError{kind_of(err), std::move(text), false, err};
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

FileReader wrap_file_reader(io::UniqueFd fd) { return FileReader(std::move(fd)); }

IoResult<std::size_t> MemberReader::read(std::span<std::uint8_t> out) {
  auto n = stream_.read(out);
  // The stream's error is a text without an errno, so it is always passed on as invalid data.
  if (!n) return std::unexpected(invalid(std::move(n.error())));
  return *n;
}

IoResult<void> StringSink::write_all(std::span<const std::uint8_t> bytes) {
  out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

IoResult<void> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  auto r = io::write_all(sys_, fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(IoError{ErrorKind::other, r.error()});
  return {};
}

// With a null sink the data is only hashed. An interrupted read is repeated here, so readers may
// report that kind instead of looping themselves. The buffer goes back to the thread's pool on
// return, which makes hashing many files in a row cheap.
IoResult<FileDigests> hash_stream(ByteReader& reader, ByteSink* sink, bool with_sha256) {
  Buffer buf(kChunk, 64);
  if (!buf.ok()) return std::unexpected(IoError{ErrorKind::out_of_memory, "cannot allocate the read buffer"});
  const auto read = [&reader](std::span<std::uint8_t> out) {
    for (;;) {
      auto n = reader.read(out);
      if (n || n.error().kind != ErrorKind::interrupted) return n;
    }
  };
  return digest_all(read, buf.span(), sink, with_sha256);
}

// A busy or non-regular file gets its kind from the failure class; other failures are mapped from
// the errno. The duplicated descriptor shares the open file's status flags and offset, so an
// O_DIRECT given in extra_flags still applies to it.
IoResult<io::UniqueFd> open_for_reading(const std::filesystem::path& path, int extra_flags, bool follow_link,
                                        io::Sys& sys) {
  srcio::OpenOptions options;
  options.extra_flags = extra_flags;
  options.follow_link = follow_link;
  options.sys = &sys;
  auto file = srcio::open_with_retry(path.native(), options);
  if (!file) {
    const srcio::OpenError& e = file.error();
    const ErrorKind kind = e.kind == srcio::OpenFailure::busy          ? ErrorKind::resource_busy
                           : e.kind == srcio::OpenFailure::not_regular ? ErrorKind::invalid_data
                                                                       : kind_of(e.os_error);
    return std::unexpected(IoError{kind, e.text, false, e.os_error});
  }
  // The reader owns its descriptor; the opened file closes its own.
  io::UniqueFd fd(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return fd;
}

// Goes straight to open(), so links are followed and a failure returns at once with its errno.
// O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
IoResult<FileReader> open_long_path_file(const std::filesystem::path& path) {
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return wrap_file_reader(std::move(fd));
}

IoResult<FileDigests> hash_file(const std::filesystem::path& path, bool unbuffered, bool with_sha256) {
  if (unbuffered) {
    bool fall_back = false;
    auto d = hash_unbuffered(path, with_sha256, fall_back);
    // An error without fall_back is final. Otherwise the file is read again from byte 0 with fresh
    // hashers, even when direct I/O failed midway, so nothing hashed before is mixed in.
    if (d || !fall_back) return d;
    return hash_file_from_disk(path, with_sha256);
  }
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FileReader reader = wrap_file_reader(std::move(*fd));
  return hash_stream(reader, nullptr, with_sha256);
}

// Used where direct I/O is refused: reads are buffered, but cached pages are first flushed and the
// kernel is asked to drop them so that the bytes can come from the device. The advice calls are
// hints, so their results are ignored, while a failed flush fails the hash.
IoResult<FileDigests> hash_file_from_disk(const std::filesystem::path& path, bool with_sha256) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Dirty pages cannot be dropped: flush them first. A file that cannot be
  // synced cannot be shown to be on the disk.
  if (::fsync(fd->get()) != 0) return std::unexpected(os_error(errno));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_DONTNEED);
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FileReader reader = wrap_file_reader(std::move(*fd));
  return hash_stream(reader, nullptr, with_sha256);
}

// A light identity is checked by rebuilding its key from the size, head and tail samples; other
// identities are compared with the full BLAKE3 hex. The returned digest covers the whole content
// in both cases. The check comes after the last byte, so on a mismatch the sink has already
// received the data and the caller must discard it.
IoResult<FileDigests> read_verified(ByteReader& reader, ByteSink* sink, const ScanIdentity& identity,
                                    std::uint64_t size, LightKeyFormatter light_key) {
  const bool light = identity.kind == ScanIdentity::Kind::light;
  if (light && light_key == nullptr) return std::unexpected(invalid("no light-key formatter to check the source with"));
  const bool want_tail = light && !identity.text.empty() && identity.text[0] == 't';
  SamplingReader sampler(reader, size, light, want_tail);
  auto d = hash_stream(sampler, sink, false);
  if (!d) return d;
  if (light) {
    std::optional<std::span<const std::uint8_t>> tail;
    if (want_tail) tail = bytes_of(sampler.tail());
    // The size is compared first: a file that grew or shrank may have incomplete samples, and the
    // formatter is then not called.
    if (d->bytes != size || light_key(size, bytes_of(sampler.head()), tail) != identity.text)
      return std::unexpected(invalid("the source changed since the scan (its size, start or end differ); scan again"));
  } else if (d->blake3 != identity.text) {
    return std::unexpected(
        invalid(fmt::format("BLAKE3 mismatch after copy: expected {}, got {}", identity.text, d->blake3)));
  }
  return d;
}

// The returned pointer points into the cache and stays valid until a call with another path
// replaces the archive. A failed open leaves the previous archive and its path in place, so they
// can still be used.
IoResult<const zip::Archive*> cached_zip_archive(ZipArchiveCache& cache, const std::filesystem::path& path) {
  // Paths compare component by component, byte-exact.
  if (cache.archive && cache.path && std::ranges::equal(*cache.path, path)) return &*cache.archive;
  auto fd = open_for_reading(path, 0, /*follow_link=*/true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto a = zip::Archive::open_owned(fd->release());
  // An archive whose directory cannot be read is the file's own fault.
  if (!a) return std::unexpected(IoError{ErrorKind::invalid_data, std::move(a.error()), true});
  cache.archive.reset();
  cache.archive.emplace(std::move(*a));
  cache.path = path;
  ++cache.opens;
  return &*cache.archive;
}

// Reads the whole item without a sink and returns its BLAKE3 hex, also when the identity is only a
// light key. A member that cannot be opened is marked source_read, like an unreadable archive
// directory, because the fault lies in the source's own data.
IoResult<std::string> hash_source_item(const SourceItem& item, ZipArchiveCache& zip_cache,
                                       LightKeyFormatter light_key) {
  if (!item.zip_entry.empty()) {
    auto archive = cached_zip_archive(zip_cache, item.path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto stream = (*archive)->open_member(item.zip_entry);
    if (!stream) return std::unexpected(IoError{ErrorKind::invalid_data, std::move(stream.error()), true});
    MemberReader reader(std::move(*stream));
    auto d = read_verified(reader, nullptr, item.identity, item.size, light_key);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::move(d->blake3);
  }
  auto fd = open_for_reading(item.path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FileReader reader = wrap_file_reader(std::move(*fd));
  auto d = read_verified(reader, nullptr, item.identity, item.size, light_key);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::move(d->blake3);
}

// Tells a damaged file from a vanished source: the error must come from reading, the root must
// still answer, and the file must still be there as neither link nor directory. A failing stat
// gives false. lstat is used for the file so that a link is judged as itself and not by its
// target.
bool is_unreadable_source(const IoError& error, const std::filesystem::path& file_path,
                          const std::optional<std::filesystem::path>& source_root) {
  if (!error.source_read || !source_root) return false;
  struct stat st {};
  if (::stat(source_root->c_str(), &st) != 0) return false;
  if (::lstat(file_path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::size_t alignment_for_sector_size(std::optional<std::uint32_t> sector_size) {
  if (!sector_size) return 4096;
  const std::uint32_t s = *sector_size;
  // s & (s - 1) is zero only for powers of two: 8192 & 8191 = 0 returns 8192, while 6144 & 6143 =
  // 4096 is refused and gives the default. A 512-byte sector is below the range and also gives
  // 4096, a multiple of 512.
  if (s >= 4096 && s <= 65536 && (s & (s - 1)) == 0) return s;
  return 4096;
}

}  // namespace pm::hashio
