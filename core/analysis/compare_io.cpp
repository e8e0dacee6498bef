/*
 * Turns a file position into bytes, then into an upright picture, and measures how far two
 * pictures differ. A decode goes through decode_for_compare, which reads by read_compare_bytes,
 * probes the header, reserves memory and only then decodes; each stage can stop with a failure
 * value that the caller receives instead of a picture. The context's byte cache, picture cache and
 * keeper slot are shared by these steps, and a reservation made for one picture may empty the
 * picture cache and rebuild the slot. Pixel comparison needs no context: it picks a common sample
 * format and sums differences tile by tile.
 */
#include "core/analysis/compare_io.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/archive/zip.hpp"
#include "core/hash/hash.hpp"
#include "core/image/signature.hpp"
#include "core/media/jpeg_markers.hpp"
#include "core/scan/location.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/sources/open.hpp"
#include "core/thumbs/thumbs.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pm::analysis {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

using image::sat_add;
using image::sat_mul;

// --- lane slots -------------------------------------------------------------

// A slot of `lane` when the context has a plan naming that lane; nothing to
// wait for otherwise (the run's own sidecar reads have no plan).
LaneGate::Slot read_slot(const CompareContext& ctx, std::uint32_t lane) {
  // An empty slot is a valid result: releasing it does nothing, so callers take and release
  // without asking whether a plan exists.
  if (!ctx.plan || lane >= ctx.plan->gates.size() || ctx.plan->gates[lane] == nullptr) return {};
  return ctx.plan->gates[lane]->take();
}

// UINT32_MAX stands for no lane; read_slot finds it past the end of the gates and gives an empty
// slot.
std::uint32_t disk_lane_of(const CompareContext& ctx, std::uint32_t file) {
  if (!ctx.plan || file >= ctx.plan->disk_lane.size()) return UINT32_MAX;
  return ctx.plan->disk_lane[file];
}

// --- reading ----------------------------------------------------------------

ReadError over_cap(std::uint64_t bytes) {
  return {ReadFailure::too_large, fmt::format("{} bytes is over the per-file cap", bytes)};
}

// Reads through `fill` into a buffer sized from the recorded size, in pieces
// of at most 4 MiB, until `fill` gives 0 or recorded + 1 bytes are in: a
// file that grew since the scan costs one byte more, never its new size.
template <typename Fill>
ReadResult<std::vector<std::uint8_t>> read_bounded(std::uint64_t recorded, Fill fill) {
  // The extra byte is what shows growth. With 10 MiB recorded and full reads, the pieces are 4
  // MiB, 4 MiB and 2 MiB + 1 byte; with 0 recorded, one byte is still asked for.
  const std::uint64_t limit = recorded + 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(limit));
  std::uint64_t got = 0;
  while (got < limit) {
    const std::uint64_t want = std::min(limit - got, kCompareReadChunk);
    // A short read is no failure: the loop asks again for what is left, and only 0 means the end.
    auto n = fill(std::span<std::uint8_t>(out.data() + got, static_cast<std::size_t>(want)));
    if (!n) return std::unexpected(ReadError{ReadFailure::other, std::move(n.error())});
    if (*n == 0) break;
    // The process-wide count grows with each piece, so it includes bytes of a read that fails
    // later; the context's own counters do not.
    srcio::add_source_bytes_read(*n);
    got += *n;
  }
  // A file that shrank gives a shorter buffer rather than an error, without zero bytes left at its
  // end.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

std::string open_text(const srcio::OpenError& e, const std::filesystem::path& path) {
  return fmt::format("{}: {}", path.string(), e.text);
}

// --- decoding ---------------------------------------------------------------

CompareFailure failure(std::string_view text, bool too_large) { return {std::string(text), too_large}; }

// Twice the decoded size plus 1 MiB: 36,000,000 decoded bytes need 73,048,576. The sums saturate,
// so huge dimensions in a header end as a need over the limit instead of wrapping to a small one.
std::uint64_t decode_need(const image::ImageInfo& info) {
  return sat_add(sat_mul(info.decoded_bytes(), 2), kMiB);
}

// Decodes a probed picture holding `permit`. The permit goes with a failure.
DecodedImage decode_probed(std::span<const std::uint8_t> bytes, std::uint64_t need, DecodePermit permit) {
  image::DecodeOptions opts;
  opts.alloc_limit = sat_add(bytes.size(), need);
  opts.want_icc = true;
  opts.want_orientation = true;
  auto decoded = image::decode(bytes, opts);
  if (!decoded) return failure(kCouldNotDecode, false);
  DecodedPicture pic;
  // A missing orientation counts as 1, which is already upright. Turning the picture here lets two
  // files with different orientation tags be compared by plain width, height and rows.
  pic.image = image::orient(std::move(decoded->image), decoded->orientation.value_or(1));
  pic.icc = std::move(decoded->icc);
  pic.need = need;
  // From here the reservation lives as long as the picture. On the failure return above, the
  // permit is still this function's parameter and dies with it.
  pic.permit = std::move(permit);
  // FF D8 opens a JPEG. For other formats the end marker and the tail are not looked for, and both
  // fields keep their defaults.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    const jpeg::JpegEnd end = jpeg::jpeg_marker_walk(bytes);
    pic.clean_end = end.eoi.has_value();
    // The end marker is two bytes long, so one found at offset 1000 puts the tail at 1002; the
    // tail is empty when the file stops there.
    if (end.eoi) pic.tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*end.eoi + 2), bytes.end());
  }
  return pic;
}

// Takes `need` for a decode of file `self`. Cached pictures are given up
// before anyone waits; then the keeper's picture, if nothing else holds it,
// is handed back and taken again together with the new need, so a waiting
// worker never sits on memory it could return.
DecodePermit reserve(CompareContext& ctx, std::uint32_t self, std::uint64_t need) {
  if (auto p = try_take_decode_bytes(ctx.budget, need)) return std::move(*p);
  // Clearing drops only the cache's references; a picture the slot or a caller also holds keeps
  // its reservation. It must come before the use_count test below, since a keeper that is also
  // cached would count at least 2.
  ctx.images.clear();
  if (auto p = try_take_decode_bytes(ctx.budget, need)) return std::move(*p);
  auto& slot = ctx.last_decode;
  const DecodedPicture* kept = slot ? picture_of(slot->image) : nullptr;
  // Resetting the slot helps only if it holds a picture, of another file, with no other reference.
  // Otherwise nothing would be freed, so the worker just waits its turn.
  if (kept == nullptr || slot->file == self || slot->image.use_count() != 1)
    return take_decode_bytes_in_turn(ctx.budget, need);

  const std::uint32_t other = slot->file;
  // Read before the reset, which destroys the picture `kept` points to.
  const std::uint64_t other_need = kept->permit.bytes();
  slot.reset();  // gives its reservation back before waiting
  // One request covers both pictures, for example 400 + 300 = 700. Taken one after the other, two
  // workers could each hold one part while waiting for the other's. Each part is at most half the
  // budget, so the sum can be granted.
  DecodePermit both = take_decode_bytes_in_turn(ctx.budget, sat_add(need, other_need));
  DecodePermit share = both.split(other_need);
  // The keeper's bytes often come from the cache but may be read again. If that read fails, the
  // slot stays empty and `share` returns its part on leaving; if the decode fails, the slot holds
  // the failure.
  if (auto bytes = read_compare_bytes(ctx, other)) {
    auto again = decode_in_permit(**bytes, ctx.budget.capacity() / 2, std::move(share));
    slot = CompareContext::LastDecode{other, std::make_shared<const DecodedImage>(std::move(again))};
  }
  return both;
}

// The size is checked twice: first from the recorded dimensions, then from the file's own header,
// because the recorded ones may be absent or no longer match. In the first check, 6 is three bytes
// a pixel times decode_need's factor of two. With half the budget at 268,435,456 bytes, 45,000,000
// pixels need 271,048,576 and are refused unread.
DecodedImage decode_uncached(CompareContext& ctx, std::uint32_t file) {
  const std::uint64_t half = ctx.budget.capacity() / 2;
  const Media& m = ctx.files[file];
  // The recorded size already rules out a picture too large for the budget,
  // before a byte is read.
  if (m.width && m.height && sat_add(sat_mul(sat_mul(6, *m.width), *m.height), kMiB) > half)
    return failure(kTooLargeForBudget, true);

  auto bytes = read_compare_bytes(ctx, file);
  if (!bytes) {
    return bytes.error().kind == ReadFailure::too_large ? failure(kFileTooLarge, true)
                                                        : failure(kCouldNotRead, false);
  }
  // `bytes` shares ownership of the buffer, so this span stays valid even if the byte cache
  // changes while reserve reads the keeper again.
  const std::span<const std::uint8_t> content(**bytes);
  auto info = image::probe(content, kVerdictOpenLimit);
  if (!info) return failure(kCouldNotDecode, false);
  const std::uint64_t need = decode_need(*info);
  if (need > half) return failure(kTooLargeForBudget, true);
  DecodePermit permit = reserve(ctx, file, need);
  return decode_probed(content, need, std::move(permit));
}

// A file that could not be read is counted under decode_failed too, as its failure does not carry
// too_large.
void count_failure(Counts& counts, const DecodedImage& image) {
  if (const auto* f = std::get_if<CompareFailure>(&image)) ++(f->too_large ? counts.too_large : counts.decode_failed);
}

// --- pixel differences ------------------------------------------------------

std::uint64_t sad8(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // Each step yields two partial sums of eight differences, at most 2040 each, added in 64-bit
    // lanes so they cannot overflow on a row; the two lanes are joined after the loop.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
  }
  sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  // Finishes what the 16-byte steps leave, or does all the work without SSE2, with the same
  // result. For 40 bytes that is two steps and 8 single bytes.
  for (; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

std::uint64_t sad16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

template <typename T>
T load(const std::uint8_t* p) {
  // Copied rather than cast, so `p` needs no alignment for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One row of `img` as RGBA with 8-bit samples (only for 8-bit types).
void row_rgba8(const image::Image& img, std::uint32_t y, std::uint8_t* out) {
  const std::uint8_t* p = img.row(y);
  const unsigned ch = image::channels(img.type);
  for (std::uint32_t x = 0; x < img.width; ++x, p += ch, out += 4) {
    // Grey is repeated into the three colours and missing alpha becomes 255, so an RGB picture
    // equals an RGBA one with the same colours and full opacity.
    switch (ch) {
      case 1: out[0] = out[1] = out[2] = p[0], out[3] = 255; break;
      case 2: out[0] = out[1] = out[2] = p[0], out[3] = p[1]; break;
      case 3: out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255; break;
      default: std::memcpy(out, p, 4);
    }
  }
}

std::uint16_t to16(const std::uint8_t* p, unsigned sample_bytes) {
  switch (sample_bytes) {
    // 257 maps the 8-bit range exactly onto the 16-bit one: 0 stays 0, 128 becomes 32896 and 255
    // becomes 65535.
    case 1: return static_cast<std::uint16_t>(p[0] * 257);
    case 2: return load<std::uint16_t>(p);
    default: {
      const float f = load<float>(p);
      // NaN is replaced first because clamp would pass it through and lround has no defined result
      // for it. Values outside 0..1 are cut to the ends; 0.5 becomes 32768.
      const double v = std::isnan(f) ? 0.0 : std::clamp(static_cast<double>(f), 0.0, 1.0);
      return static_cast<std::uint16_t>(std::lround(v * 65535.0));
    }
  }
}

// One row of `img` as RGBA with 16-bit samples, 8-bit values scaled by 257.
void row_rgba16(const image::Image& img, std::uint32_t y, std::uint16_t* out) {
  const std::uint8_t* p = img.row(y);
  const unsigned ch = image::channels(img.type), sb = image::sample_bytes(img.type);
  for (std::uint32_t x = 0; x < img.width; ++x, p += ch * sb, out += 4) {
    const std::uint16_t s0 = to16(p, sb);
    switch (ch) {
      case 1: out[0] = out[1] = out[2] = s0, out[3] = 65535; break;
      case 2: out[0] = out[1] = out[2] = s0, out[3] = to16(p + sb, sb); break;
      default:
        out[0] = s0, out[1] = to16(p + sb, sb), out[2] = to16(p + 2 * sb, sb);
        out[3] = ch == 4 ? to16(p + 3 * sb, sb) : 65535;
    }
  }
}

// Walks the pictures in bands of 16 rows, one band per row of tiles.
// `row_sad(y, tile_column_sums)` adds row y's differences per tile column.
template <typename RowSad>
PixelDifference tiled(std::uint32_t width, std::uint32_t height, unsigned samples, double scale, RowSad row_sad) {
  PixelDifference out;
  if (width == 0 || height == 0) return out;
  // Rounds up so a partial last column gets its own tile: a width of 100 gives 7 columns, the last
  // 4 pixels wide.
  const std::uint32_t cols = (width + 15) / 16;
  std::vector<std::uint64_t> sums(cols);
  std::uint64_t total = 0;
  double tile_max = 0;
  for (std::uint32_t y0 = 0; y0 < height; y0 += 16) {
    const std::uint32_t rows = std::min<std::uint32_t>(16, height - y0);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = y0; y < y0 + rows; ++y) row_sad(y, sums.data());
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t w = std::min<std::uint32_t>(16, width - 16 * c);
      // Divides by the samples the tile really has, so a small difference area at an edge is not
      // diluted. A tile of 4 x 16 pixels with 3 samples has 192, and a sum of 1920 gives a mean of
      // 10.
      const double mean = static_cast<double>(sums[c]) / (static_cast<double>(w) * rows * samples);
      tile_max = std::max(tile_max, mean);
      total += sums[c];
    }
  }
  out.tile = tile_max / scale;
  out.mean = static_cast<double>(total) / (static_cast<double>(width) * height * samples) / scale;
  return out;
}

}  // namespace

// --- lane gate --------------------------------------------------------------

LaneGate::Slot& LaneGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back before the new one is adopted; without this its gate would
    // count it as in flight for good.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void LaneGate::Slot::release() {
  // The pointer is cleared as the slot is returned, so an explicit release followed by the
  // destructor gives it back once.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->give_back();
}

LaneGate::Slot LaneGate::take() {
  std::unique_lock lock(mutex_);
  // The condition is tested again after each wakeup, which covers spurious ones and a slot taken
  // by another thread in between.
  wakeup_.wait(lock, [&] { return in_flight_ < limit_; });
  ++in_flight_;
  return Slot(this);
}

void LaneGate::give_back() {
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
  }
  // One returned slot can serve one waiter, and notifying after the lock is dropped spares that
  // waiter from blocking on the mutex.
  wakeup_.notify_one();
}

std::uint32_t LaneGate::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// --- context ----------------------------------------------------------------

CompareContext new_compare_context(const MediaList& files, const AnalysisSettings& settings, DecodeBudget& budget,
                                   std::optional<ReadPlan> plan,
                                   std::shared_ptr<const sidestore::SideStore> side,
                                   std::optional<WritableRoots> thumbs) {
  // The values follow the field order of CompareContext, so a field added or moved there must be
  // matched here.
  return CompareContext{files, settings, budget, plan, std::move(side), std::move(thumbs), {}, {}, {}, 0, {}};
}

Counts finish_compare_context(CompareContext& ctx) {
  const Counts counts = ctx.counts;
  // Frees the cached pictures and with them their reservations. The counters in the context are
  // left as they are.
  clear_cluster_caches(ctx);
  ctx.plan.reset();
  ctx.side.reset();
  ctx.thumbs.reset();
  return counts;
}

// Leaves the keeper slot alone: a picture held there survives, with its reservation, until the
// slot is reset.
void forget_file(CompareContext& ctx, std::uint32_t file) {
  ctx.images.erase(file);
  if (auto it = ctx.bytes.find(file); it != ctx.bytes.end()) {
    ctx.bytes_total -= std::min<std::uint64_t>(ctx.bytes_total, it->second->size());
    ctx.bytes.erase(it);
  }
}

void clear_cluster_caches(CompareContext& ctx) {
  ctx.last_decode.reset();
  ctx.images.clear();
  ctx.bytes.clear();
  ctx.bytes_total = 0;
}

// --- reads ------------------------------------------------------------------

ReadResult<std::vector<std::uint8_t>> read_media_bytes(CompareContext& ctx, const Media& file, std::uint64_t cap) {
  const std::uint64_t recorded = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
  if (recorded > cap) return std::unexpected(over_cap(recorded));
  const std::filesystem::path path = files::join_source_path(std::filesystem::path(std::string(file.root)), file.rel);
  auto opened = srcio::open_with_retry(path.string());
  if (!opened) return std::unexpected(ReadError{ReadFailure::other, open_text(opened.error(), path)});

  ReadResult<std::vector<std::uint8_t>> bytes;
  if (file.entry.empty()) {
    // `opened` keeps owning the descriptor and must outlive the read; in the zip branch, release()
    // hands it to the archive instead.
    const int fd = opened->fd();
    bytes = read_bounded(recorded, [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read interrupted by a signal is simply repeated; any other error ends the file's read.
        if (errno != EINTR) return std::unexpected(fmt::format("{}: {}", path.string(), srcio::os_error_text(errno)));
      }
    });
  } else {
    auto archive = zip::Archive::open_owned(opened->release());
    if (!archive) return std::unexpected(ReadError{ReadFailure::other, fmt::format("{}: {}", path.string(), archive.error())});
    const zip::Member* member = archive->find(file.entry);
    if (member == nullptr)
      return std::unexpected(ReadError{ReadFailure::other, fmt::format("zip entry not found: {}", file.entry)});
    // The archive may have been replaced since the scan: what it declares
    // now is bounded by the cap before anything is read or allocated.
    if (member->size > cap) return std::unexpected(over_cap(member->size));
    auto stream = archive->open_member(*member);
    if (!stream) return std::unexpected(ReadError{ReadFailure::other, std::move(stream.error())});
    // The buffer follows the recorded size, not the member's declared one, so a member that grew
    // is also cut one byte past the record.
    bytes = read_bounded(recorded, [&](std::span<std::uint8_t> buf) { return stream->read(buf); });
  }
  if (!bytes) return bytes;
  ++ctx.counts.files_read;
  ctx.counts.bytes_read += bytes->size();
  return bytes;
}

// The thumbnail comes before the cap check, so a file too big to cache still gets one.
void cache_file_bytes(CompareContext& ctx, std::uint32_t file, const SharedBytes& bytes) {
  const Media& m = ctx.files[file];
  if (ctx.thumbs) {
    thumbs::ThumbSource src;
    src.cid = std::string(m.blake3);
    src.source_path = files::join_source_path(std::filesystem::path(std::string(m.root)), m.rel);
    src.zip_entry = std::string(m.entry);
    src.ext = std::string(m.ext);
    src.orientation = m.orientation;
    src.file_id = m.id;
    src.size = m.size < 0 ? 0 : static_cast<std::uint64_t>(m.size);
    auto made = thumbs::ensure_thumb(*ctx.thumbs, src, kCompareThumbPx, *bytes, thumbs::RenderContext{});
    if (made && *made) ++ctx.counts.thumbs;
  }
  // An entry about to be replaced is taken out of the sum first, so storing a file again does not
  // count it twice.
  std::uint64_t base = ctx.bytes_total;
  auto old = ctx.bytes.find(file);
  if (old != ctx.bytes.end()) base -= std::min<std::uint64_t>(base, old->second->size());
  // Nothing is evicted to make room: with 20 MiB cached, a 6 MiB file is not kept, and the caller
  // just uses the bytes it already holds.
  if (base + bytes->size() > kCompareByteCache) return;
  ctx.bytes[file] = bytes;
  ctx.bytes_total = base + bytes->size();
}

ReadResult<SharedBytes> read_compare_bytes(CompareContext& ctx, std::uint32_t file) {
  if (auto it = ctx.bytes.find(file); it != ctx.bytes.end()) return it->second;
  const Media& m = ctx.files[file];
  const std::uint64_t cap = ctx.settings.max_file_bytes;
  const std::uint64_t recorded = m.size < 0 ? 0 : static_cast<std::uint64_t>(m.size);
  auto keep = [&](std::vector<std::uint8_t>&& bytes) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    cache_file_bytes(ctx, file, shared);
    return shared;
  };

  // A recorded size over the cap skips the side store, so read_media_bytes below refuses it as
  // too_large.
  if (ctx.side && recorded <= cap && ctx.side->size() > 0 && ctx.side->contains(m.blake3)) {
    LaneGate::Slot slot = read_slot(ctx, ctx.plan ? ctx.plan->side_lane : UINT32_MAX);
    auto blob = sidestore::side_store_get(*ctx.side, m.blake3);
    // Released before hashing, thumbnails and caching, so other workers can read the lane during
    // that work.
    slot.release();
    if (blob) {
      ++ctx.counts.side_reads;
      ctx.counts.side_bytes += blob->size();
      return keep(std::move(*blob));
    }
  }

  std::uint32_t source = file;
  if (ctx.plan && file < ctx.plan->read_source.size() && ctx.plan->read_source[file] < ctx.files.size())
    source = ctx.plan->read_source[file];
  if (source != file) {
    LaneGate::Slot slot = read_slot(ctx, disk_lane_of(ctx, source));
    // A copy that fails to read or does not match is dropped and the file itself is read. A
    // mismatching copy still counts in files_read and bytes_read.
    auto copy = read_media_bytes(ctx, ctx.files[source], cap);
    slot.release();
    // A fast copy stands in only when its bytes are provably the file's.
    if (copy && hash::blake3_hex(std::span<const std::uint8_t>(*copy)) == m.blake3) return keep(std::move(*copy));
  }
  LaneGate::Slot slot = read_slot(ctx, disk_lane_of(ctx, file));
  auto own = read_media_bytes(ctx, m, cap);
  slot.release();
  if (!own) return std::unexpected(std::move(own.error()));
  return keep(std::move(*own));
}

// --- decodes ----------------------------------------------------------------

SharedImage decode_for_compare(CompareContext& ctx, std::uint32_t file) {
  if (auto it = ctx.images.find(file); it != ctx.images.end()) {
    count_failure(ctx.counts, *it->second);
    return it->second;
  }
  auto image = std::make_shared<const DecodedImage>(decode_uncached(ctx, file));
  count_failure(ctx.counts, *image);
  // Stored only after the decode, because reserve may clear this map on the way.
  ctx.images[file] = image;
  return image;
}

// The permit is not measured against the need here: the caller must pass one taken for this same
// picture, as reserve does with the keeper's share.
DecodedImage decode_in_permit(std::span<const std::uint8_t> bytes, std::uint64_t half, DecodePermit permit) {
  auto info = image::probe(bytes, kVerdictOpenLimit);
  if (!info) return failure(kCouldNotDecode, false);
  const std::uint64_t need = decode_need(*info);
  if (need > half) return failure(kTooLargeForBudget, true);
  return decode_probed(bytes, need, std::move(permit));
}

// --- pixels -----------------------------------------------------------------

std::optional<PixelDifference> compare_pixels(const image::Image& a, const image::Image& b) {
  if (a.width != b.width || a.height != b.height) return std::nullopt;
  const std::uint32_t w = a.width;
  if (a.type == b.type && image::sample_bytes(a.type) == 1) {
    // Tile columns of 16 pixels are whole multiples of 16 bytes here.
    const unsigned bpp = image::bytes_per_pixel(a.type);
    // An RGB tile is 48 bytes, three full SSE2 steps. With a row of 300 bytes, the seventh tile
    // covers the last 12.
    const std::size_t tile_bytes = 16 * std::size_t{bpp}, row_bytes = a.stride();
    return tiled(w, a.height, bpp, 1.0, [&](std::uint32_t y, std::uint64_t* sums) {
      const std::uint8_t* pa = a.row(y);
      const std::uint8_t* pb = b.row(y);
      for (std::size_t off = 0, c = 0; off < row_bytes; off += tile_bytes, ++c)
        sums[c] += sad8(pa + off, pb + off, std::min(tile_bytes, row_bytes - off));
    });
  }
  const std::size_t row_samples = std::size_t{w} * 4;
  // Same depth but different channel layouts: both rows are widened to RGBA first, so one pixel is
  // 4 bytes and a tile 64.
  if (image::sample_bytes(a.type) == 1 && image::sample_bytes(b.type) == 1) {
    std::vector<std::uint8_t> ra(row_samples), rb(row_samples);
    return tiled(w, a.height, 4, 1.0, [&](std::uint32_t y, std::uint64_t* sums) {
      row_rgba8(a, y, ra.data());
      row_rgba8(b, y, rb.data());
      for (std::size_t off = 0, c = 0; off < row_samples; off += 64, ++c)
        sums[c] += sad8(ra.data() + off, rb.data() + off, std::min<std::size_t>(64, row_samples - off));
    });
  }
  // Wider samples on either side: both at 16 bits, differences brought back
  // to the 8-bit scale.
  std::vector<std::uint16_t> ra(row_samples), rb(row_samples);
  // Dividing by 257 undoes to16's scaling: an 8-bit step of 1 is 257 here and counts as 1, so one
  // threshold fits every sample type.
  return tiled(w, a.height, 4, 257.0, [&](std::uint32_t y, std::uint64_t* sums) {
    row_rgba16(a, y, ra.data());
    row_rgba16(b, y, rb.data());
    for (std::size_t off = 0, c = 0; off < row_samples; off += 64, ++c)
      sums[c] += sad16(ra.data() + off, rb.data() + off, std::min<std::size_t>(64, row_samples - off));
  });
}

image::Image resize_to(const image::Image& img, std::uint32_t width, std::uint32_t height) {
  return area_resize(img, width, height);
}

}  // namespace pm::analysis
