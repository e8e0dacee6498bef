/*
 * Samples large data by its head, and in a file also its tail, and hashes the sample with the size
 * into a key. The file and member routes share their steps: read the head, turn away a JPEG start,
 * ask moov_search_wanted whether the kind may be keyed, look for a moov box through Ranged, then
 * call format_light_key. They differ in how they give up: the file route returns nothing, as its
 * reads leave the descriptor's position alone, while the member route has used up stream bytes and
 * hands them back.
 */
#include "core/scan/light_key.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/media/bmff.hpp"
#include "core/media/exif.hpp"
#include "core/hash/hash.hpp"
#include "core/sources/open.hpp"
#include "core/archive/zip.hpp"

namespace pm::read {
namespace {

using scan::Bytes;
using scan::FileKind;
using scan::FileRead;

// Compares exactly, so `ext` must come lower-cased and without a dot: "JPG" would pass for a
// format that is not decoded and make the photo eligible for a key.
bool is_decoded_ext(std::string_view ext) {
  for (std::string_view e : {"jpg", "jpe", "jpeg", "png", "tif", "tiff", "gif", "bmp", "webp"})
    if (ext == e) return true;
  return false;
}

// Positioned read of up to out.size() bytes, repeating until full or the
// end. A broken pipe counts as the end of the data.
Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // One pread may return less than asked, so each turn goes on at offset + got. A total below
  // out.size() means the data ended early, which the callers test for.
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) break;
      return std::unexpected(srcio::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    srcio::add_source_bytes_read(static_cast<std::uint64_t>(n));
  }
  return got;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// The outcome of the top-level moov search.
enum class MoovOutcome { none, found, too_large, error };
struct MoovSearch {
  MoovOutcome outcome = MoovOutcome::none;
  Bytes payload;
  std::string error;
};

// Ranged reads for the moov search: from the head when the range lies in
// it, else from the file (fd >= 0) after seeking; a stream (fd < 0) has
// nothing beyond the head.
struct Ranged {
  std::span<const std::uint8_t> head;
  int fd = -1;
  std::uint64_t data_start = 0;
  std::uint64_t size = 0;
  std::uint64_t* bytes_read = nullptr;

  // Nothing: not available. Error text in `err` on a read failure.
  std::optional<Bytes> get(std::uint64_t offset, std::uint64_t len, std::string& err) const {
    // Testing the offset first keeps size - offset from wrapping, and no sum can overflow: with
    // size 100 and offset 96, a len of 8 exceeds the 4 bytes left. The additions below rely on
    // this.
    if (offset > size || len > size - offset) return std::nullopt;
    if (offset + len <= head.size())
      return Bytes(head.begin() + static_cast<std::ptrdiff_t>(offset),
                   head.begin() + static_cast<std::ptrdiff_t>(offset + len));
    if (fd < 0) return std::nullopt;
    Bytes out(len);
    auto got = pread_full(fd, data_start + offset, out);
    if (!got) {
      err = got.error();
      return std::nullopt;
    }
    *bytes_read += *got;
    if (*got < len) return std::nullopt;
    return out;
  }
};

// Hops from box to box by their sizes and reads no payload but moov's: after a first box of 24
// bytes the next header is read at 24. Malformed or cut-off data ends the search as `none`, not as
// an error, and the box limit bounds the number of hops.
MoovSearch metadata_extent(const Ranged& r) {
  MoovSearch result;
  std::uint64_t offset = 0;
  for (std::uint32_t boxes = 0; boxes < kMaxTopBoxes && offset < r.size; ++boxes) {
    std::string err;
    auto header = r.get(offset, 8, err);
    // An empty optional also stands for a range that is not available, so the error text has to be
    // looked at first.
    if (!err.empty()) return {MoovOutcome::error, {}, err};
    if (!header) return result;
    std::uint64_t box_size = be32(header->data());
    const std::uint32_t type = be32(header->data() + 4);
    std::uint64_t header_len = 8;
    if (box_size == 0) {
      box_size = r.size - offset;
    } else if (box_size == 1) {
      // A 32-bit size of 1 means the real size is in the 8 bytes after the header, so the payload
      // starts at 16 instead of 8.
      auto large = r.get(offset + 8, 8, err);
      if (!err.empty()) return {MoovOutcome::error, {}, err};
      if (!large) return result;
      box_size = be64(large->data());
      header_len = 16;
    } else if (box_size < 8) {
      return result;
    }
    const bool overflow = box_size > std::numeric_limits<std::uint64_t>::max() - offset;
    if (type == bmff::fourcc("moov")) {
      if (overflow || offset + box_size > r.size) return result;
      // A 64-bit size below its own header length, such as 9, gives an empty payload; the plain
      // subtraction would wrap.
      const std::uint64_t payload_len = box_size > header_len ? box_size - header_len : 0;
      if (payload_len > kMaxMoovPayload) return {MoovOutcome::too_large, {}, {}};
      auto payload = r.get(offset + header_len, payload_len, err);
      if (!err.empty()) return {MoovOutcome::error, {}, err};
      if (!payload) return result;
      return {MoovOutcome::found, std::move(*payload), {}};
    }
    // A 64-bit size of 0 would leave the offset where it is and read the same header again until
    // the box limit.
    if (overflow || box_size == 0) return result;
    offset += box_size;
  }
  return result;
}

bool starts_jpeg(std::span<const std::uint8_t> head) { return head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8; }

bool exif_parses(std::span<const std::uint8_t> head) {
  auto block = exif::find_exif_block(head);
  return block && exif::Exif::parse(*block).has_value();
}

// Shared by the sampled read from a file and from a zip member: which
// kinds may be keyed, and whether the moov search runs. Nothing: no key.
std::optional<bool> moov_search_wanted(FileKind kind, std::span<const std::uint8_t> head) {
  // Three answers: nothing means no key, false a key without the search, true a key with it. A
  // photo needs Exif that parses from the head alone, and is searched only if its brand is an ISO
  // media one.
  if (kind == FileKind::video) return true;
  if (kind != FileKind::photo) return std::nullopt;
  if (!exif_parses(head)) return std::nullopt;
  return bmff::is_isobmff_brand(head);
}

}  // namespace

bool wants_light_key(std::uint64_t size, FileKind kind, std::string_view ext, std::uint64_t minimum,
                     const scan::SizeCounts* counts) {
  const bool eligible = kind == FileKind::video || (kind == FileKind::photo && !is_decoded_ext(ext));
  if (!eligible || size <= minimum || counts == nullptr) return false;
  auto it = counts->find(size);
  // A size missing from the table counts as unshared, just like a count of 1.
  return it == counts->end() || it->second < 2;
}

std::string format_light_key(std::uint64_t size, std::span<const std::uint8_t> head,
                             std::optional<std::span<const std::uint8_t>> tail) {
  hash::Blake3 h;
  h.update(kLightKeyTag);
  std::uint8_t le[8];
  // The size is hashed low byte first whatever the machine's byte order: 1,048,577 goes in as 01
  // 00 10 00 and four zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  h.update(std::span<const std::uint8_t>(le, 8));
  h.update(head);
  if (tail) h.update(*tail);
  std::string key(1, tail ? 't' : 'h');
  key += h.hex();
  return key;
}

Result<std::optional<FileRead>> light_key_file(int fd, std::uint64_t data_start, std::uint64_t size,
                                               FileKind kind) {
  // The floor is head plus tail, 262,144 + 65,536, so above it the two samples never overlap and
  // the head is always full length. At 327,681 bytes a single byte stays unhashed.
  if (size <= kLightKeyFloor) return std::optional<FileRead>{};
  FileRead out;
  out.head.resize(std::min(size, kHeadLength));
  auto got = pread_full(fd, data_start, out.head);
  if (!got) return std::unexpected(std::move(got.error()));
  out.bytes_read = *got;
  if (*got < out.head.size() || starts_jpeg(out.head)) return std::optional<FileRead>{};
  auto search = moov_search_wanted(kind, out.head);
  if (!search) return std::optional<FileRead>{};
  if (*search) {
    Ranged r{out.head, fd, data_start, size, &out.bytes_read};
    MoovSearch m = metadata_extent(r);
    if (m.outcome == MoovOutcome::error) return std::unexpected(std::move(m.error));
    if (m.outcome == MoovOutcome::too_large) return std::optional<FileRead>{};
    // A search that ends as `none` leaves `moov` unset and the key is still made; only a payload
    // over the limit gives up the key.
    if (m.outcome == MoovOutcome::found) out.moov = std::move(m.payload);
  }
  out.tail.resize(kTailLength);
  // For 1,000,000 bytes of data the tail starts 934,464 bytes after data_start.
  got = pread_full(fd, data_start + size - kTailLength, out.tail);
  if (!got) return std::unexpected(std::move(got.error()));
  out.bytes_read += *got;
  if (*got < kTailLength) return std::optional<FileRead>{};
  out.tail_offset = size - kTailLength;
  out.size = size;
  out.light_key = format_light_key(size, out.head, std::span<const std::uint8_t>(out.tail));
  return std::optional<FileRead>(std::move(out));
}

Result<MemberSample> light_key_member(zip::MemberStream& stream, std::uint64_t size, FileKind kind) {
  MemberSample sample;
  if (size == 0) return sample;
  // `head` is another name for sample.taken, so every early `return sample` below hands the caller
  // the bytes already used up.
  Bytes& head = sample.taken;
  head.resize(std::min(size, kHeadLength));
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = stream.read(std::span<std::uint8_t>(head.data() + got, head.size() - got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  // Drops the zero bytes the resize added when the stream ended early; the caller would otherwise
  // take them for data.
  head.resize(got);
  if (size <= kLightKeyFloor || got < std::min(size, kHeadLength) || starts_jpeg(head)) return sample;
  auto search = moov_search_wanted(kind, head);
  if (!search) return sample;
  std::optional<Bytes> moov;
  if (*search) {
    std::uint64_t unused = 0;
    MoovSearch m = metadata_extent(Ranged{head, -1, 0, size, &unused});
    // Stricter than the file route: with fd -1 the search cannot see past the head, so a moov
    // lying further on gives no key and the full read goes ahead.
    if (m.outcome != MoovOutcome::found) return sample;
    moov = std::move(m.payload);
  }
  FileRead out;
  out.light_key = format_light_key(size, head, std::nullopt);
  out.head = std::move(head);
  // There is no tail, so its offset is the end of the data.
  out.tail_offset = size;
  out.size = size;
  out.bytes_read = out.head.size();
  out.moov = std::move(moov);
  sample.taken.clear();
  sample.read = std::move(out);
  return sample;
}

}  // namespace pm::read
