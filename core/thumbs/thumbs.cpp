/*
 * Renders pictures as small JPEGs and keeps them in a cache folder under paths derived from
 * content id, file id and size. A request for bytes tries the stored file first; on a miss it
 * loads the source from disk or from a zip, renders it and stores the result. HEIC data goes to
 * the platform decoder, other data to the built-in one with the platform decoder as fallback. Size
 * limits are checked before decoding, and a budget shared between renders is drawn on while one
 * runs. Storing treats an entry that another writer has made, or is making, as success.
 */
#include "core/thumbs/thumbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <charconv>

#include "core/base/sys.hpp"
#include "core/fs/write.hpp"
#include "core/image/encode.hpp"
#include "core/image/image.hpp"
#include "core/image/signature.hpp"
#include "core/sources/open.hpp"
#include "core/archive/zip.hpp"

namespace pm::thumbs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ".partial" this old was left by a crash, not by a writer at work.
constexpr std::chrono::minutes kStalePartial{10};

// For failures that have only a text; the ones with a code stand for a missing decoder.
ThumbFailure failure(std::string text) { return ThumbFailure{std::move(text), std::nullopt}; }

// Only the low byte counts, and only 1 to 8 are orientations: 0x0106 gives 6, while 0 and 9 give
// none.
std::optional<std::uint32_t> usable_orientation(std::optional<std::uint32_t> o) {
  if (!o) return std::nullopt;
  const std::uint32_t low = *o & 0xffu;
  if (low < 1 || low > 8) return std::nullopt;
  return low;
}

// Reads a whole file opened without following a final link; none when it
// cannot be read.
std::optional<Bytes> read_entry(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the check for a regular file
  // then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  io::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Bytes out;
  // The size is only a hint for the allocation; the loop reads to the end whatever it says.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path does not count as an entry.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads up to `limit` bytes from `read_some` into `out`.
template <typename ReadFn>
Result<void> read_to_end(Bytes& out, std::uint64_t limit, ReadFn&& read_some) {
  std::uint8_t buf[262144];
  while (out.size() < limit) {
    // The last request is shortened so that `out` cannot pass the limit: with 300000, a full first
    // read of 262144 leaves 37856. A longer source simply ends there, without an error.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    auto n = read_some(std::span<std::uint8_t>(buf, want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return {};
}

ThumbResult<Bytes> platform_or_missing(const RenderContext& ctx, std::span<const std::uint8_t> bytes,
                                       std::optional<std::uint32_t> stored, std::uint32_t px,
                                       bool& codec_missing) {
  // Having no platform decoder is reported like a platform decoder that lacks the codec; callers
  // tell both from a failed decode by `codec_missing`.
  if (!ctx.platform) {
    codec_missing = true;
    return std::unexpected(failure("no platform decoder"));
  }
  auto out = ctx.platform(bytes, stored, px);
  if (out) return std::move(*out);
  codec_missing = out.error().codec_missing;
  return std::unexpected(failure(std::move(out.error().text)));
}

// The built-in path: decode (JPEG at the DCT scale that still covers the
// fitted size), fit, orient, encode.
Result<Bytes> builtin_thumb(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stored,
                            std::uint32_t px, DecodeBudget& budget) {
  // Probing gives size and format without decoding the pixels, so oversized pictures are refused
  // before memory is spent on them.
  auto info = image::probe(bytes, kMaxSourceBytes);
  if (!info) return fail(std::move(info.error().text));
  if (info->width == 0 || info->height == 0) return fail("picture has no pixels");
  // Fitted before any turn. The box is square, so 256 x 192 still fits when turned to 192 x 256.
  const auto [tw, th] = fit_thumb(info->width, info->height, px);
  image::DecodeOptions options;
  options.alloc_limit = kMaxSourceBytes;
  options.want_orientation = true;
  std::uint64_t decoded = info->decoded_bytes();
  if (info->format == image::Format::kJpeg) {
    // Tries the strongest reduction first. For 4000 x 3000 and px 256 the target is 256 x 192, and
    // scale 8 still gives 500 x 375. For 1000 x 750, scales 8 and 4 give widths of 125 and 250,
    // too small, so 2 is taken.
    for (unsigned scale : {8u, 4u, 2u}) {
      if (image::jpeg_scaled(info->width, scale) >= tw && image::jpeg_scaled(info->height, scale) >= th) {
        options.jpeg_scale = scale;
        break;
      }
    }
    // Saturating arithmetic keeps a huge product from wrapping to a small number that would pass
    // the limit below.
    decoded = image::sat_mul(image::sat_mul(image::jpeg_scaled(info->width, options.jpeg_scale),
                                            image::jpeg_scaled(info->height, options.jpeg_scale)),
                             image::bytes_per_pixel(info->type));
    // A progressive JPEG holds its coefficients at full size while decoding.
    if (info->progressive)
      decoded = image::sat_add(decoded, image::sat_mul(std::uint64_t{info->width} * info->height, 2));
  }
  if (decoded > kMaxSourceBytes) return fail("picture too large to decode");
  // Pixels decoded, the fitted copy and its RGB form.
  const std::uint64_t need = image::sat_add(decoded, std::uint64_t{tw} * th * 8);
  // Held until the function returns, so it spans decoding, shrinking and encoding. The estimate
  // adds 8 bytes per fitted pixel: 256 x 192 adds 393216.
  DecodePermit permit = budget.acquire(need);
  auto pic = image::decode(bytes, options);
  if (!pic) return fail(std::move(pic.error().text));
  const auto own = usable_orientation(pic->orientation);
  // A tag in the picture wins over the stored value, even when it is unusable: then the picture is
  // not turned at all.
  const auto turn = pic->orientation ? own : usable_orientation(stored);
  image::Image img = std::move(pic->image);
  // Only shrinks; a picture already within the target keeps its pixels. Turning comes afterwards,
  // when there are fewer pixels to move.
  if (img.width > tw || img.height > th) img = area_resize(img, tw, th);
  if (turn) img = image::orient(std::move(img), *turn);
  auto jpeg = image::encode_jpeg(image::to_rgb8(img), kJpegQuality);
  if (!jpeg) return fail(std::move(jpeg.error()));
  return std::move(*jpeg);
}

}  // namespace

const char* thumb_error_text(ThumbError e) {
  return e == ThumbError::kHeicCodecMissing ? "no HEVC decoder is installed for HEIC pictures"
                                            : "no codec for this format on this computer";
}

const char* thumb_error_code(ThumbError e) {
  return e == ThumbError::kHeicCodecMissing ? "heicCodecMissing" : "codecMissing";
}

ZipArchiveCache::ZipArchiveCache() = default;
ZipArchiveCache::~ZipArchiveCache() = default;
ZipArchiveCache::ZipArchiveCache(ZipArchiveCache&&) noexcept = default;
ZipArchiveCache& ZipArchiveCache::operator=(ZipArchiveCache&&) noexcept = default;

// Digits and lower-case ASCII letters only. The id becomes part of a path, so this also keeps
// slashes and dots out of it.
bool valid_content_id(std::string_view cid) {
  if (cid.empty()) return false;
  for (char c : cid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

Result<std::filesystem::path> thumb_path(const WritableRoots& cache, const ThumbSource& src, std::uint32_t px) {
  if (cache.roots.empty()) return fail("no writable roots");
  if (!valid_content_id(src.cid)) return fail("not a content id: " + src.cid);
  // File 7 with id "ab12cd34ef56ab78ff" and px 256 becomes "ab/7-ab12cd34ef56ab78-256.jpg" under
  // the first root. An id of one character goes to folder "00".
  const std::string shard = src.cid.size() < 2 ? std::string("00") : src.cid.substr(0, 2);
  const std::string prefix = src.cid.substr(0, std::min<std::size_t>(16, src.cid.size()));
  return cache.roots.front() / shard / fmt::format("{}-{}-{}.jpg", src.file_id, prefix, px);
}

// Success means the entry is there or has been left to another writer, so the file may not exist
// yet when this returns.
ThumbResult<void> store_thumb(const WritableRoots& cache, const ThumbSource& src, std::uint32_t px,
                              std::span<const std::uint8_t> jpeg) {
  auto path = thumb_path(cache, src, px);
  if (!path) return std::unexpected(failure(std::move(path.error())));
  if (auto made = create_folders(cache, path->parent_path()); !made)
    return std::unexpected(failure(std::move(made.error())));
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  // Runs at most twice: a second collision means that another writer came in after the cleanup,
  // and it is left to finish.
  for (int attempt = 0;; ++attempt) {
    auto written = write_file_via_partial(cache, *path, bytes);
    if (written) return {};
    // A collision can show as the system's EEXIST or as a message in words, so both are checked;
    // other errors end the call.
    if (!io::is_os_error(written.error(), EEXIST) && written.error().find("already exists") == std::string::npos)
      return std::unexpected(failure(std::move(written.error())));
    // The entry, or someone's partial of it, is there. A partial that has
    // sat for minutes was left by a crash and would block the entry for
    // ever: clear it and try once more.
    if (attempt > 0 || regular_file_at(*path)) return {};
    std::filesystem::path partial = *path;
    partial += std::string(kPartialSuffix);
    struct stat st {};
    // If the partial is gone by now, its writer has finished or given up, and nothing needs
    // clearing.
    if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    // A partial 9 minutes old is left alone, one of 10 is removed. A modification time in the
    // future gives a negative age and counts as fresh.
    if (age < kStalePartial) return {};
    if (auto removed = remove_partial_file(cache, *path); !removed)
      return std::unexpected(failure(std::move(removed.error())));
  }
}

// Gives true when this call rendered the thumbnail, false when an entry was already there. Only
// its presence is tested; its content is not read.
ThumbResult<bool> ensure_thumb(const WritableRoots& cache, const ThumbSource& src, std::uint32_t px,
                               std::span<const std::uint8_t> content, const RenderContext& ctx) {
  auto path = thumb_path(cache, src, px);
  if (!path) return std::unexpected(failure(std::move(path.error())));
  if (regular_file_at(*path)) return false;
  auto jpeg = make_thumb(content, src.orientation, px, ctx);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  if (auto stored = store_thumb(cache, src, px, *jpeg); !stored) return std::unexpected(std::move(stored.error()));
  return true;
}

ThumbResult<Bytes> thumb_bytes(const WritableRoots& cache, const ThumbSource& src, std::uint32_t px,
                               ZipArchiveCache& zips, const RenderContext& ctx) {
  auto path = thumb_path(cache, src, px);
  if (!path) return std::unexpected(failure(std::move(path.error())));
  // An unreadable or empty entry counts as a miss, so the caller gets freshly rendered bytes.
  if (auto cached = read_entry(*path); cached && !cached->empty()) return std::move(*cached);
  auto content = load_thumb_source(zips, src);
  if (!content) return std::unexpected(std::move(content.error()));
  auto jpeg = make_thumb(*content, src.orientation, px, ctx);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  // The source may be large and is no longer needed. Clearing alone would keep its capacity, so
  // the memory is asked back before the write.
  content->clear();
  content->shrink_to_fit();
  if (auto stored = store_thumb(cache, src, px, *jpeg); !stored) return std::unexpected(std::move(stored.error()));
  return std::move(*jpeg);
}

ThumbResult<Bytes> load_thumb_source(ZipArchiveCache& zips, const ThumbSource& src) {
  // Tests the recorded size, which may be out of date; the limit passed to the reads below bounds
  // what is really taken in.
  if (src.size > kMaxSourceBytes) return std::unexpected(failure("file too large for a thumbnail"));
  Bytes out;
  out.reserve(static_cast<std::size_t>(src.size));
  if (!src.zip_entry.empty()) {
    // The archive stays open for the next call, so a run of members from one zip opens it once.
    // Changing between zips reopens each time.
    if (!zips.archive_ || zips.path_ != src.source_path) {
      auto file = srcio::open_with_retry(src.source_path.string());
      if (!file) return std::unexpected(failure(std::move(file.error().text)));
      // `file` closes its own descriptor at the end of this block, so the archive gets a duplicate
      // that outlives it.
      const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(failure(srcio::os_error_text(errno)));
      auto archive = zip::Archive::open_owned(fd);
      if (!archive) return std::unexpected(failure(std::move(archive.error())));
      // Replaced only after the new archive has opened, so a failure above leaves the earlier
      // archive and its path matching.
      zips.archive_ = std::make_unique<zip::Archive>(std::move(*archive));
      zips.path_ = src.source_path;
      ++zips.opens_;
    }
    auto stream = zips.archive_->open_member(std::string_view(src.zip_entry));
    if (!stream) return std::unexpected(failure(std::move(stream.error())));
    auto read = read_to_end(out, kMaxSourceBytes, [&](std::span<std::uint8_t> buf) { return stream->read(buf); });
    // Counted before the error check, so bytes read ahead of a failure are included.
    srcio::add_source_bytes_read(out.size());
    if (!read) return std::unexpected(failure(std::move(read.error())));
    return out;
  }
  auto file = srcio::open_with_retry(src.source_path.string());
  if (!file) return std::unexpected(failure(std::move(file.error().text)));
  const int fd = file->fd();
  auto read = read_to_end(out, kMaxSourceBytes, [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(srcio::os_error_text(errno));
      return static_cast<std::size_t>(n);
    }
  });
  srcio::add_source_bytes_read(out.size());
  if (!read) return std::unexpected(failure(std::move(read.error())));
  return out;
}

// Expects an "ftyp" box at the start: its size in bytes 0 to 3, the major brand at 8 and the
// compatible brands from 16 on.
bool is_heif(std::span<const std::uint8_t> b) {
  if (b.size() < 16 || b[4] != 'f' || b[5] != 't' || b[6] != 'y' || b[7] != 'p') return false;
  auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(b.data()) + at, 4); };
  const std::string_view major = brand(8);
  // Tested before the compatible brands, so an AVIF file that also lists a HEIC brand is not taken
  // for HEIC.
  if (major == "avif" || major == "avis") return false;
  static constexpr std::string_view kHeif[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"};
  auto heif_brand = [&](std::string_view x) {
    for (auto h : kHeif)
      if (x == h) return true;
    return false;
  };
  if (heif_brand(major)) return true;
  const std::uint64_t box = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  // A box size below 16 yields an end of 16, so the loop does not run. A size of 28 checks offsets
  // 16, 20 and 24; 256 bounds the search when the size is huge.
  const std::uint64_t end = box < 16 ? 16 : std::min<std::uint64_t>({box, b.size(), 256});
  for (std::uint64_t at = 16; at + 4 <= end; at += 4)
    if (heif_brand(brand(static_cast<std::size_t>(at)))) return true;
  return false;
}

std::pair<std::uint32_t, std::uint32_t> fit_thumb(std::uint32_t w, std::uint32_t h, std::uint32_t px) {
  if (w <= px && h <= px) return {std::max(w, 1u), std::max(h, 1u)};
  // The smaller factor keeps the proportions: 4000 x 3000 at px 256 uses 0.064 and gives 256 x
  // 192. For 10000 x 10 the height rounds to 0 and is raised to 1.
  const double f = std::min(double(px) / w, double(px) / h);
  auto side = [&](std::uint32_t s) {
    const double v = std::round(s * f);
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, double(px)));
  };
  return {side(w), side(h)};
}

ThumbResult<Bytes> make_thumb(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stored,
                              std::uint32_t px, const RenderContext& ctx) {
  // The clamp in `fit_thumb` runs from 1 to px, so px must be at least 1.
  if (px == 0) px = 1;
  bool missing = false;
  if (is_heif(bytes)) {
    auto out = platform_or_missing(ctx, bytes, stored, px, missing);
    if (out) return out;
    if (missing) return std::unexpected(ThumbFailure{thumb_error_text(ThumbError::kHeicCodecMissing),
                                                     ThumbError::kHeicCodecMissing});
    return std::unexpected(failure("HEIC decode failed: " + out.error().text));
  }
  // A budget given by the caller replaces the shared one, so such renders do not count against the
  // others.
  DecodeBudget& budget = ctx.budget ? *ctx.budget : shared_decode_budget();
  auto builtin = builtin_thumb(bytes, stored, px, budget);
  if (builtin) return std::move(*builtin);
  auto out = platform_or_missing(ctx, bytes, stored, px, missing);
  if (out) return out;
  if (missing)
    return std::unexpected(ThumbFailure{thumb_error_text(ThumbError::kCodecMissing), ThumbError::kCodecMissing});
  // When both decoders fail, the built-in one's message is reported and the platform's is dropped.
  return std::unexpected(failure(std::move(builtin.error())));
}


}  // namespace pm::thumbs
