/*
 * Reads zip archives through positioned reads on one file descriptor, so no file position is
 * shared between readers. Archive::open locates the end record, prefers a ZIP64 record when it
 * checks out, loads the central directory and turns its entries into Members, then derives two
 * index tables: where each member's data must end, and the order by name. Structural damage fails
 * the open, while a problem of one member is noted in its `fault` and surfaces when that member is
 * opened. Opening a member goes through locate_data, which reads the local header, and yields a
 * State that MemberStream::read drives until the checksum has been compared.
 */
#include "core/archive/zip.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/base/text.hpp"

namespace pm::zip {
namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kLocatorLen = 20;
constexpr std::size_t kZip64EndLen = 56;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
// A directory larger than this is refused rather than read into memory; it
// would describe millions of members.
constexpr std::uint64_t kMaxDirectory = 1ull << 30;
// Deflate cannot expand by more than about 1,032:1; a member declaring more
// is a bomb or a lie.
constexpr std::uint64_t kMaxRatio = 1032;
// The largest signed 64-bit value, 2^63 - 1. File positions are handed to pread as a signed off_t,
// so open() faults members that declare more.
constexpr std::uint64_t kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Small enough that a full buffer fits zlib's 32-bit `avail_in` count, which refill() relies on
// when it casts.
constexpr std::size_t kInputBuffer = 256 * 1024;

// Compressed-input buffers, kept per thread: a fresh buffer per member costs
// a page fault per 4 KiB on first touch, more than inflating a small photo.
struct InputPool {
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};
// Being per thread, the pool needs no lock. A buffer goes back to the pool of the thread that
// destroys the stream, which need not be the one that took it.
thread_local InputPool t_input_pool;

// The bytes are uninitialised or left over from an earlier member; refill() writes them before
// inflate reads any.
std::unique_ptr<std::uint8_t[]> take_input_buffer() {
  auto& pool = t_input_pool.free;
  if (pool.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kInputBuffer]);
  auto b = std::move(pool.back());
  pool.pop_back();
  return b;
}

// Keeps at most four buffers, 1 MiB per thread; a further one is freed when `b` goes out of scope.
// Null arrives from stored members, which read straight into the caller's memory and take no
// buffer.
void give_input_buffer(std::unique_ptr<std::uint8_t[]> b) {
  if (b && t_input_pool.free.size() < 4) t_input_pool.free.push_back(std::move(b));
}

// Built byte by byte, so `p` may have any alignment and the host's byte order does not matter:
// bytes 50 4B give 0x4B50.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, p[3] << 24 could reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

std::string os_error(const char* what, int err) {
  return fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
}

// Reads exactly `len` bytes at `offset`; a short file is an error.
[[nodiscard]] Result<void> read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, so both the destination and the offset move on by
    // `done`. With `len` 0 the loop does not run, which is how an empty directory reads
    // successfully.
    const ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot read the archive", errno));
    }
    if (n == 0) return fail("the archive ends early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Indexed by the byte minus 0x80: byte 0x81 takes entry 1, 0x00FC. Bytes below 0x80 are not looked
// up here.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Flag bit 11 promises UTF-8, but old writers set nothing and still wrote
// UTF-8; bytes that are valid UTF-8 are taken as such either way, and
// anything else is read as code page 437 (which maps every byte).
void decode_name(std::string_view raw, Member& m) {
  if (is_ascii(raw) || text::is_valid_utf8(raw)) {
    // `raw_name` stays empty, which is the sign for stored_name() to return `name`.
    m.name.assign(raw);
    return;
  }
  // The original bytes are needed later for their length: byte 0x81 occupies one byte in the
  // archive but two as UTF-8, and the overlap check in open() counts archive bytes.
  m.raw_name.assign(raw);
  // Only an estimate: characters such as the box-drawing ones take three bytes in UTF-8, so the
  // string may still grow.
  m.name.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80)
      m.name.push_back(static_cast<char>(c));
    else
      text::append_utf8(m.name, kCp437High[c - 0x80]);
  }
}

// Position and entry count of the directory, whichever end record supplied them. read_end() checks
// the values before returning, so open() can size its buffers from them.
struct EndInfo {
  std::uint64_t entries = 0;
  std::uint64_t dir_size = 0;
  std::uint64_t dir_offset = 0;
  std::uint64_t dir_end_limit = 0;  // the directory must end at or before this
};

// `loc` holds the 20 bytes just before the classic end record at `end_pos`; the last three
// arguments are that record's fields, passed for comparison. The caller ensures `end_pos` is at
// least kLocatorLen, otherwise the subtractions below would wrap.
[[nodiscard]] Result<EndInfo> read_zip64_end(int fd, const std::uint8_t* loc, std::uint64_t end_pos,
                                             std::uint16_t entries, std::uint32_t dir_size,
                                             std::uint32_t dir_offset) {
  const std::uint64_t rec_pos = le64(loc + 8);
  if (le32(loc + 4) != 0 || le32(loc + 16) > 1) return fail("multi-part archives are not supported");
  // The first test keeps the subtraction in the second from wrapping. With `end_pos` 1000 the
  // locator starts at 980, so the 56-byte record must start at 924 or earlier.
  if (rec_pos > end_pos - kLocatorLen || end_pos - kLocatorLen - rec_pos < kZip64EndLen)
    return fail("bad ZIP64 end record location");
  std::uint8_t rec[kZip64EndLen];
  if (auto r = read_exact(fd, rec_pos, rec, kZip64EndLen); !r) return std::unexpected(r.error());
  if (le32(rec) != kZip64EndSig) return fail("bad ZIP64 end record signature");
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0) return fail("multi-part archives are not supported");
  EndInfo info;
  info.entries = le64(rec + 32);
  if (le64(rec + 24) != info.entries) return fail("entry counts of the ZIP64 end record differ");
  info.dir_size = le64(rec + 40);
  info.dir_offset = le64(rec + 48);
  // The directory has to end before the ZIP64 record, which itself precedes the locator and the
  // classic record.
  info.dir_end_limit = rec_pos;
  // The classic fields must agree where they are not the ZIP64 markers.
  if ((entries != 0xFFFF && entries != info.entries) || (dir_size != 0xFFFFFFFF && dir_size != info.dir_size) ||
      (dir_offset != 0xFFFFFFFF && dir_offset != info.dir_offset))
    return fail("the end records disagree");
  return info;
}

[[nodiscard]] Result<EndInfo> read_end(int fd, std::uint64_t size) {
  if (size < kEndLen) return fail("too short for a zip archive");
  // The comment length is a 16-bit field, so the end record starts at most 22 + 65,535 = 65,557
  // bytes before the end of the file and this tail is sure to contain it.
  const std::uint64_t len = std::min<std::uint64_t>(size, kEndLen + 65'535);
  std::vector<std::uint8_t> tail(len);
  if (auto r = read_exact(fd, size - len, tail.data(), len); !r) return std::unexpected(r.error());
  // A comment may itself hold the signature: a candidate counts only if its
  // comment ends the file exactly; the one nearest the end is taken.
  std::size_t at = len;
  // The first `i` tried is len - 22, the last place a whole record fits; testing before
  // decrementing lets the loop reach 0 without wrapping. `at` staying at `len` means nothing was
  // found.
  for (std::size_t i = len - kEndLen + 1; i-- > 0;) {
    // In a 30-byte tail, a record at 3 with a 5-byte comment passes, since 3 + 22 + 5 = 30.
    if (le32(&tail[i]) == kEndSig && i + kEndLen + le16(&tail[i + 20]) == len) {
      at = i;
      break;
    }
  }
  if (at == len) return fail("no end-of-central-directory record");
  const std::uint8_t* e = &tail[at];
  // Turns the index within the tail into an offset in the file.
  const std::uint64_t end_pos = size - len + at;
  const std::uint16_t disk = le16(e + 4), dir_disk = le16(e + 6);
  const std::uint16_t disk_entries = le16(e + 8), entries = le16(e + 10);
  const std::uint32_t dir_size = le32(e + 12), dir_offset = le32(e + 16);

  EndInfo info;
  bool zip64 = false;
  std::uint8_t loc[kLocatorLen];
  // An end record closer than 20 bytes to the start leaves no room for a locator. `loc` is then
  // never filled, and `zip64` stays false so it is not used.
  if (end_pos >= kLocatorLen) {
    if (auto r = read_exact(fd, end_pos - kLocatorLen, loc, kLocatorLen); !r) return std::unexpected(r.error());
    zip64 = le32(loc) == kZip64LocatorSig;
  }
  // Classic fields holding their markers need the ZIP64 record. Without
  // markers, a locator signature may be nothing but bytes of the last
  // directory entry; then a record that does not check out is ignored.
  const bool needs64 = disk_entries == 0xFFFF || entries == 0xFFFF || dir_size == 0xFFFFFFFF ||
                       dir_offset == 0xFFFFFFFF;
  if (zip64) {
    auto z = read_zip64_end(fd, loc, end_pos, entries, dir_size, dir_offset);
    if (z) {
      info = *z;
    } else if (needs64) {
      return std::unexpected(z.error());
    } else {
      // `info` is assigned only on success, so the classic branch below starts from its defaults.
      zip64 = false;
    }
  }
  if (!zip64) {
    if (disk != 0 || dir_disk != 0) return fail("multi-part archives are not supported");
    if (disk_entries != entries) return fail("entry counts of the end record differ");
    info.entries = entries;
    info.dir_size = dir_size;
    info.dir_offset = dir_offset;
    info.dir_end_limit = end_pos;
  }
  // The left test guards the subtraction on the right, and comparing differences avoids a sum that
  // could overflow on 64-bit values. A gap between the directory and the limit is accepted.
  if (info.dir_offset > info.dir_end_limit || info.dir_size > info.dir_end_limit - info.dir_offset)
    return fail("central directory lies beyond the end record");
  // Must come before open() allocates `dir_size` bytes.
  if (info.dir_size > kMaxDirectory) return fail("central directory too large");
  // An entry takes at least 46 bytes, so a 460-byte directory can hold no more than 10. This also
  // bounds the reserve() in open(). An empty archive passes with 0 and 0.
  if (info.entries > info.dir_size / kCentralLen) return fail("entry count does not match the directory");
  return info;
}

// Fills the fields that the ZIP64 extra field replaces; each is present
// only when its classic field holds the marker, in this order.
[[nodiscard]] Result<void> apply_zip64_extra(const std::uint8_t* extra, std::size_t len, bool need_size,
                                             bool need_csize, bool need_offset, Member& m) {
  std::size_t pos = 0;
  // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte length and that many
  // bytes of data.
  while (pos + 4 <= len) {
    const std::uint16_t id = le16(extra + pos), n = le16(extra + pos + 2);
    // A block that overruns the field ends the scan without an error of its own; it fails below
    // only if a ZIP64 value was still needed.
    if (pos + 4 + n > len) break;
    if (id == 0x0001) {
      const std::uint8_t* f = extra + pos + 4;
      std::size_t used = 0;
      // Values are packed without gaps, so `used` moves only when one is taken: if just the offset
      // is needed, it is read from the first 8 bytes of the block.
      auto take = [&](std::uint64_t& out) {
        if (used + 8 > n) return false;
        out = le64(f + used);
        used += 8;
        return true;
      };
      // The short circuits skip fields that are not needed. The uncompressed size comes first
      // here, the reverse of the central header, so the order of these calls matters.
      if ((need_size && !take(m.size)) || (need_csize && !take(m.compressed_size)) ||
          (need_offset && !take(m.local_offset)))
        return fail("bad ZIP64 extra field");
      return {};
    }
    pos += 4 + n;
  }
  if (need_size || need_csize || need_offset) return fail("missing ZIP64 extra field");
  return {};
}

}  // namespace

// From the top, the bits hold 7 for years since 1980, 4 for the month, 5 for the day, 5 for hours,
// 6 for minutes and 5 for two-second units. 0x00210000 is 1980-01-01 00:00, which gives day 3652
// and so 315532800.
std::int64_t dos_time_to_unix(std::uint32_t dos) {
  const int year = 1980 + static_cast<int>((dos >> 25) & 0x7F);
  const unsigned month = (dos >> 21) & 0x0F, day = (dos >> 16) & 0x1F;
  const unsigned hour = (dos >> 11) & 0x1F, minute = (dos >> 5) & 0x3F, second = (dos & 0x1F) * 2;
  // A value of 0 has month 0, and the seconds field can hold 30 or 31, giving 60 or 62; all of
  // these return 0.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
  // Days from civil (Howard Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  // `y` is at least 1979, so plain division suffices and no correction for negative years is
  // needed.
  const int era = y / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts the year from March, which puts the leap day last. Adding -3 to an unsigned month wraps
  // and comes back right: March gives 0, while January gives 10 through the +9 branch.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// ---- Archive -------------------------------------------------------------

Archive::Archive(Archive&& o) noexcept
    : fd_(o.fd_), owns_fd_(o.owns_fd_), file_size_(o.file_size_), members_(std::move(o.members_)),
      data_limit_(std::move(o.data_limit_)), by_name_(std::move(o.by_name_)) {
  // The source gives up the descriptor, or its destructor would close it under the new owner.
  // Moving the vector keeps its elements in place, so Member pointers obtained before the move
  // work with the new Archive.
  o.owns_fd_ = false;
  o.fd_ = -1;
}

Archive& Archive::operator=(Archive&& o) noexcept {
  // Without this test, self-assignment would close the descriptor the object goes on using.
  if (this != &o) {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    owns_fd_ = o.owns_fd_;
    file_size_ = o.file_size_;
    members_ = std::move(o.members_);
    data_limit_ = std::move(o.data_limit_);
    by_name_ = std::move(o.by_name_);
    o.owns_fd_ = false;
    o.fd_ = -1;
  }
  return *this;
}

Archive::~Archive() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

Result<Archive> Archive::open_owned(int fd) {
  auto a = open(fd);
  // The Archive built inside open() does not own the descriptor, so a failure there leaves it open
  // and this is the one place that closes it. Ownership is set only after success.
  if (!a) {
    ::close(fd);
    return a;
  }
  a->owns_fd_ = true;
  return a;
}

Result<Archive> Archive::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("cannot read the archive", errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto end = read_end(fd, size);
  if (!end) return std::unexpected(end.error());

  std::vector<std::uint8_t> dir(end->dir_size);
  if (auto r = read_exact(fd, end->dir_offset, dir.data(), dir.size()); !r) return std::unexpected(r.error());

  Archive a;
  a.fd_ = fd;
  a.file_size_ = size;
  a.members_.reserve(end->entries);
  std::size_t pos = 0;
  while (pos < dir.size()) {
    // Checked before another entry is parsed, so `members_` never outgrows what was reserved.
    if (a.members_.size() == end->entries) return fail("entry count does not match the directory");
    // The length test comes first because the signature and the fixed fields are read without
    // further checks.
    if (dir.size() - pos < kCentralLen || le32(&dir[pos]) != kCentralSig)
      return fail("damaged central directory");
    const std::uint8_t* h = &dir[pos];
    const std::size_t nlen = le16(h + 28), xlen = le16(h + 30), clen = le16(h + 32);
    // The 46 fixed bytes are known to be there, so the subtraction cannot wrap, and three 16-bit
    // lengths cannot overflow the sum.
    if (dir.size() - pos - kCentralLen < nlen + xlen + clen) return fail("damaged central directory");
    Member m;
    m.flags = le16(h + 8);
    m.method = le16(h + 10);
    // The date is stored after the time; it moves to the high half, as dos_time_to_unix() expects.
    m.dos_time = (static_cast<std::uint32_t>(le16(h + 14)) << 16) | le16(h + 12);
    m.crc32 = le32(h + 16);
    const std::uint32_t csize = le32(h + 20), usize = le32(h + 24), offset = le32(h + 42);
    const std::uint16_t disk = le16(h + 34);
    // These are provisional: apply_zip64_extra() replaces exactly those whose 32-bit field is
    // 0xFFFFFFFF.
    m.compressed_size = csize;
    m.size = usize;
    m.local_offset = offset;
    decode_name(std::string_view(reinterpret_cast<const char*>(h + kCentralLen), nlen), m);
    if (auto r = apply_zip64_extra(h + kCentralLen + nlen, xlen, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF,
                                   offset == 0xFFFFFFFF, m);
        !r)
      return fail(fmt::format("{} of member {}", r.error(), a.members_.size()));
    // 0xFFFF is the marker for a disk number moved to the ZIP64 extra field; it is accepted
    // without reading the number there.
    if (disk != 0 && disk != 0xFFFF) return fail("multi-part archives are not supported");

    // The first fault that applies is kept and the entry is still listed. The ratio test divides
    // instead of multiplying, so it cannot overflow: 1,000,000 bytes declared from 900 compressed
    // gives 1,000,000 / 1032 = 968, more than 900, and is faulted.
    if (m.flags & 0x0001)
      m.fault = "encrypted";
    else if (m.method != 0 && m.method != 8)
      m.fault = fmt::format("unsupported compression method {}", m.method);
    else if (m.size > kMaxSize || m.compressed_size > kMaxSize)
      m.fault = "declared size too large";
    else if (m.method == 0 && m.size != m.compressed_size)
      m.fault = "stored member with differing sizes";
    else if (m.method == 8 && m.size / kMaxRatio > m.compressed_size)
      m.fault = "compression ratio too high";
    a.members_.push_back(std::move(m));
    pos += kCentralLen + nlen + xlen + clen;
  }
  if (a.members_.size() != end->entries) return fail("entry count does not match the directory");

  // Data may not overlap: each member's local header, name and data must end
  // before the next local header (or the directory) begins.
  const std::size_t n = a.members_.size();
  // 32-bit indices are enough, as a directory of at most 1 GiB holds fewer than 24 million
  // entries.
  std::vector<std::uint32_t> by_offset(n);
  for (std::size_t i = 0; i < n; ++i) by_offset[i] = static_cast<std::uint32_t>(i);
  std::sort(by_offset.begin(), by_offset.end(), [&](std::uint32_t x, std::uint32_t y) {
    return a.members_[x].local_offset < a.members_[y].local_offset;
  });
  a.data_limit_.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    Member& m = a.members_[by_offset[k]];
    const std::uint64_t limit = k + 1 < n ? a.members_[by_offset[k + 1]].local_offset : end->dir_offset;
    a.data_limit_[by_offset[k]] = limit;
    // Counts only the fixed header and the name. The local extra field's length is not known from
    // the directory, so locate_data() repeats the check with the real lengths.
    const std::uint64_t need = kLocalLen + m.stored_name().size();
    // With a header at 100, a 5-byte name, 50 data bytes and the next header at 180, `need` is 35
    // and 45 bytes remain, so it does not fit. Two members at the same offset leave 0 bytes and
    // fail as well.
    const bool fits = limit - m.local_offset >= need && limit - m.local_offset - need >= m.compressed_size;
    // Tested before `fits`, because for the last member an offset past the directory makes the
    // unsigned subtraction above wrap and its result meaningless.
    if (m.local_offset >= end->dir_offset) {
      if (m.fault.empty()) m.fault = "data lies beyond the directory";
    } else if (!fits) {
      if (m.fault.empty()) m.fault = k + 1 < n ? "overlaps another member" : "data runs into the directory";
      // The member it runs into is as damaged as this one.
      if (k + 1 < n && a.members_[by_offset[k + 1]].fault.empty() &&
          a.members_[by_offset[k + 1]].local_offset < end->dir_offset)
        a.members_[by_offset[k + 1]].fault = "overlaps another member";
    }
  }

  a.by_name_.resize(n);
  // Sorting indices leaves `members_` in directory order, which `data_limit_` also follows.
  for (std::size_t i = 0; i < n; ++i) a.by_name_[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(a.by_name_.begin(), a.by_name_.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return a.members_[x].name < a.members_[y].name; });
  // A name given twice cannot be looked up without guessing: both are
  // refused.
  for (std::size_t k = 1; k < n; ++k) {
    // Equal names are neighbours after the sort, so comparing pairs finds them all; three equal
    // names are covered by two overlapping pairs.
    Member& x = a.members_[a.by_name_[k - 1]];
    Member& y = a.members_[a.by_name_[k]];
    if (x.name == y.name) {
      // Replaces a fault noted earlier, unlike the checks above.
      x.fault = y.fault = "duplicate name";
    }
  }
  return a;
}

const Member* Archive::find(std::string_view name) const {
  // Must compare the same way as the sort in open(), or the binary search would miss names. A
  // duplicated name is still found; its fault then makes opening fail.
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [&](std::uint32_t i, std::string_view key) { return members_[i].name < key; });
  if (it == by_name_.end() || members_[*it].name != name) return nullptr;
  return &members_[*it];
}

Result<std::uint64_t> Archive::locate_data(std::size_t index) const {
  const Member& m = members_[index];
  if (!m.fault.empty()) return fail(fmt::format("{}{}", kEntryUnreadable, m.fault));
  std::uint8_t h[kLocalLen];
  if (auto r = read_exact(fd_, m.local_offset, h, kLocalLen); !r)
    return fail(fmt::format("{}{}", kEntryUnreadable, r.error()));
  if (le32(h) != kLocalSig) return fail(fmt::format("{}bad local header", kEntryUnreadable));
  // The local header has its own name and extra lengths, which may differ from the directory's, so
  // these decide where the data starts: offset 100, a 5-byte name and 28 extra bytes give 163.
  const std::uint64_t start = m.local_offset + kLocalLen + le16(h + 26) + le16(h + 28);
  const std::uint64_t limit = data_limit_[index];
  // The first test protects the subtraction. Passing both confines later reads to this member's
  // own stretch of the file.
  if (start > limit || limit - start < m.compressed_size)
    return fail(fmt::format("{}overlaps another member", kEntryUnreadable));
  return start;
}

Result<std::uint64_t> Archive::data_offset(const Member& member) const {
  // The index comes from the element's address, so `member` must be a reference into members(); a
  // copy would give a meaningless index.
  const std::size_t index = static_cast<std::size_t>(&member - members_.data());
  if (member.method != 0) return fail(fmt::format("{}member is compressed", kEntryUnreadable));
  return locate_data(index);
}

Result<MemberStream> Archive::open_member(std::string_view name) const {
  const Member* m = find(name);
  if (!m) return fail(fmt::format("zip entry not found: {}", text::lossy_utf8(name)));
  return open_member(*m);
}

// ---- MemberStream ---------------------------------------------------------

struct MemberStream::State {
  int fd = -1;
  bool deflate = false;
  std::uint64_t size = 0;         // declared uncompressed size
  std::uint64_t in_pos = 0;       // next compressed byte to read from the file
  std::uint64_t in_left = 0;      // compressed bytes not yet read from the file
  // Never exceeds `size`, because read_deflate() fails on excess bytes before counting them.
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::uint32_t want_crc = 0;
  bool done = false;
  // Set only once inflateInit2 has succeeded, so the destructor ends only a stream that was
  // started.
  bool z_ready = false;
  z_stream z{};
  std::unique_ptr<std::uint8_t[]> in;

  ~State() {
    if (z_ready) inflateEnd(&z);
    give_input_buffer(std::move(in));
  }

  Result<std::size_t> fail_with(std::string_view why) {
    return fail(fmt::format("{}{}", kEntryUnreadable, why));
  }

  // Reached once all bytes have been handed out. `done` is set only on a match, so a mismatch is
  // not later reported as a clean end.
  Result<std::size_t> finish() {
    if (crc != want_crc) return fail_with("CRC-32 mismatch");
    done = true;
    return 0;
  }

  Result<std::size_t> read_stored(std::span<std::uint8_t> out) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), in_left));
    // read() has already turned away an empty `out`, so 0 here means the member is used up. open()
    // required equal sizes for stored members, so this point is also the declared size.
    if (want == 0) return finish();
    for (;;) {
      const ssize_t n = ::pread(fd, out.data(), want, static_cast<off_t>(in_pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_with(os_error("cannot read the archive", errno));
      }
      if (n == 0) return fail_with("the archive ends inside the member");
      in_pos += static_cast<std::uint64_t>(n);
      in_left -= static_cast<std::uint64_t>(n);
      produced += static_cast<std::uint64_t>(n);
      crc = static_cast<std::uint32_t>(crc32_z(crc, out.data(), static_cast<std::size_t>(n)));
      // One successful pread per call, so the result may be shorter than `out` well before the
      // end.
      return static_cast<std::size_t>(n);
    }
  }

  // Called only when inflate has consumed all its input, so overwriting the buffer loses nothing.
  Result<void> refill() {
    // Limiting by `in_left` keeps the next member's bytes away from inflate.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, in_left));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, in.get() + got, want - got, static_cast<off_t>(in_pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("{}{}", kEntryUnreadable, os_error("cannot read the archive", errno)));
      }
      if (n == 0) return fail(fmt::format("{}the archive ends inside the member", kEntryUnreadable));
      got += static_cast<std::size_t>(n);
      in_pos += static_cast<std::uint64_t>(n);
      in_left -= static_cast<std::uint64_t>(n);
    }
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(got);
    return {};
  }

  // For a 10-byte member read 4 bytes at a time, the calls give 4, 4 and 2. The next one either
  // finishes at once, if inflate already reported the end, or probes for it.
  Result<std::size_t> read_deflate(std::span<std::uint8_t> out) {
    const std::uint64_t left = size - produced;
    // At the declared size one more byte is asked for: the stream must end
    // there, and any byte it still gives is excess.
    std::uint8_t probe = 0;
    std::uint8_t* dst = out.data();
    std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
    if (left == 0) {
      dst = &probe;
      cap = 1;
    } else if (cap == 0) {
      return 0;
    }
    for (;;) {
      if (z.avail_in == 0 && in_left > 0) {
        if (auto r = refill(); !r) return std::unexpected(r.error());
      }
      z.next_out = dst;
      z.avail_out = static_cast<uInt>(cap);
      const int rc = inflate(&z, Z_NO_FLUSH);
      // inflate lowers `avail_out` by what it wrote, so the difference is this round's output.
      const std::size_t got = cap - z.avail_out;
      if (rc == Z_STREAM_END) {
        if (left == 0 && got == 0) return finish();
        // `cap` is at most `left` except when probing, so this catches the single probe byte.
        if (got > left) return fail_with("longer than declared");
        produced += got;
        crc = static_cast<std::uint32_t>(crc32_z(crc, dst, got));
        if (produced != size) return fail_with("shorter than declared");
        if (got == 0) return finish();
        // The last bytes have to be returned first, since 0 is reserved for the verified end; the
        // next read() goes straight to finish().
        stream_ended = true;
        return got;
      }
      // Z_BUF_ERROR only means that no progress was possible this time; the loop then refills, or
      // the test at its end reports truncated data.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail_with("damaged compressed data");
      if (got > 0) {
        if (left == 0) return fail_with("longer than declared");
        produced += got;
        crc = static_cast<std::uint32_t>(crc32_z(crc, dst, got));
        return got;
      }
      if (z.avail_in == 0 && in_left == 0) return fail_with("compressed data ends early");
    }
  }

  bool stream_ended = false;
};

MemberStream::MemberStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because State is incomplete in the header, where unique_ptr could not delete it.
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;
MemberStream::~MemberStream() = default;

// A moved-from stream has a null `state_`, so size() and read() may not be called on it.
std::uint64_t MemberStream::size() const { return state_->size; }

Result<std::size_t> MemberStream::read(std::span<std::uint8_t> out) {
  State& s = *state_;
  // An empty `out` returns 0 as well, so a caller must offer room to tell that apart from the end.
  if (s.done || out.empty()) return 0;
  if (!s.deflate) return s.read_stored(out);
  if (s.stream_ended) return s.finish();
  return s.read_deflate(out);
}

Result<MemberStream> Archive::open_member(const Member& member) const {
  const std::size_t index = static_cast<std::size_t>(&member - members_.data());
  auto start = locate_data(index);
  if (!start) return std::unexpected(start.error());
  auto s = std::make_unique<MemberStream::State>();
  s->fd = fd_;
  s->size = member.size;
  s->in_pos = *start;
  s->in_left = member.compressed_size;
  s->want_crc = member.crc32;
  s->crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  // locate_data() has refused faulty members, so the method is either 0 or 8 here.
  s->deflate = member.method == 8;
  if (s->deflate) {
    s->in = take_input_buffer();
    // Negative window bits select raw deflate, with no zlib header or trailer, so zlib checks no
    // checksum and State keeps the CRC itself. On failure the State's destructor still returns the
    // buffer.
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) return fail(fmt::format("{}cannot start inflate", kEntryUnreadable));
    s->z_ready = true;
  }
  return MemberStream(std::move(s));
}

}  // namespace pm::zip
