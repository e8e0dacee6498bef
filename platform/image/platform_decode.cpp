/*
 * Turns the bytes of a HEIF, AVIF or camera RAW picture into a JPEG. The detected format picks one
 * of two decoders; both hand back pixels together with the orientation still to be applied, and
 * one shared tail then shrinks, turns and encodes them. The codec libraries are reached through
 * tables of function pointers, so a library that cannot be opened becomes an ordinary error value.
 * That error travels unchanged to the caller, with a flag telling an absent codec from a picture
 * that could not be read.
 */
#include "platform/image/platform_decode.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include "core/image/encode.hpp"
#include "core/image/image.hpp"
#include "core/base/shared_library.hpp"
#include "core/image/signature.hpp"

namespace pm::platform {
namespace {

// The functions taken from each library, by their own names; the headers
// give their types, so a changed signature fails the build.
#define PM_HEIF_FUNCTIONS(X)                                                                  \
  X(heif_context_alloc) X(heif_context_free) X(heif_context_set_maximum_image_size_limit)    \
  X(heif_context_read_from_memory_without_copy) X(heif_context_get_primary_image_handle)     \
  X(heif_image_handle_release) X(heif_image_handle_get_width) X(heif_image_handle_get_height) \
  X(heif_image_handle_has_alpha_channel) X(heif_decode_image) X(heif_image_release)           \
  X(heif_image_get_plane_readonly) X(heif_image_get_width) X(heif_image_get_height)          \
  X(heif_have_decoder_for_format)
#define PM_RAW_FUNCTIONS(X)                                                                    \
  X(libraw_init) X(libraw_close) X(libraw_open_buffer) X(libraw_unpack_thumb)                  \
  X(libraw_dcraw_make_mem_thumb) X(libraw_dcraw_clear_mem)

// The lists above become members named after the library's own functions, hence calls such as
// lib->heif_context_alloc. A further library function must be added to its list before the code
// below can call it.
PM_LIBRARY_API(HeifApi, PM_HEIF_FUNCTIONS);
PM_LIBRARY_API(RawApi, PM_RAW_FUNCTIONS);

// Each library is opened once per process, on first use. One that cannot be
// gives nullptr: its pictures then decode as "codec missing", as on a
// computer without that codec.
const HeifApi* heif_api() { return open_library_once<HeifApi>(PM_LIBHEIF_FILE); }
const RawApi* raw_api() { return open_library_once<RawApi>(PM_LIBRAW_FILE); }

using image::ColorType;
using image::Image;

// The most pixels a platform decode may hold: the same 512 MiB as the
// thumbnail path's allocation limit, at four bytes a pixel.
constexpr std::uint64_t kMaxBytes = 536'870'912;

using Failure = std::unexpected<PlatformDecodeError>;
Failure failed(std::string text) { return Failure(PlatformDecodeError{false, std::move(text)}); }
Failure missing(const char* text) { return Failure(PlatformDecodeError{true, text}); }

// Pixels plus the turn they still need. An empty orientation lets platform_decode fall back to the
// stored one; a value of 1 means upright and blocks that fallback.
struct Picture {
  Image image;
  std::optional<std::uint32_t> orientation;  // what the decoder reports
};

// `heic` chooses which codec flag is tested and which text reports its absence. Each library
// object is owned by a unique_ptr with the library's own release function, so every early return
// frees what was made so far, in reverse order: image, handle, context.
std::expected<Picture, PlatformDecodeError> decode_heif(std::span<const std::uint8_t> bytes,
                                                        bool heic, const PlatformCodecs& codecs) {
  const HeifApi* lib = heif_api();
  // Both tests are needed: `codecs` comes from the caller and may claim a decoder although the
  // library did not open.
  if (lib == nullptr || (heic ? !codecs.hevc : !codecs.av1))
    return missing(heic ? kHeicCodecMissingText : kCodecMissingText);
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(lib->heif_context_alloc(), lib->heif_context_free);
  if (!ctx) return failed("HEIF: no context");
  // Set before the read so that the limit already holds while the container is parsed.
  lib->heif_context_set_maximum_image_size_limit(ctx.get(), 32768);
  // The context keeps pointing into `bytes` instead of copying them, so the buffer must outlive
  // `ctx`; it does, since `ctx` ends with this call.
  heif_error e = lib->heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return failed(fmt::format("HEIF: {}", e.message));
  heif_image_handle* raw_handle = nullptr;
  e = lib->heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (e.code != heif_error_Ok) return failed(fmt::format("HEIF: {}", e.message));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle, lib->heif_image_handle_release);
  const int w = lib->heif_image_handle_get_width(handle.get()), h = lib->heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0) return failed("HEIF: empty picture");
  // The side limit alone would let 32768 x 32768 through, which is 4 GiB at four bytes a pixel.
  // Here 12000 x 12000 needs 576,000,000 bytes and is refused, while 11000 x 11000 needs
  // 484,000,000 and passes. The products saturate, so a huge size cannot wrap round to a small
  // one.
  if (image::sat_mul(image::sat_mul(w, h), 4) > kMaxBytes) return failed("HEIF: picture too large");
  const bool alpha = lib->heif_image_handle_has_alpha_channel(handle.get()) != 0;
  heif_image* raw_img = nullptr;
  e = lib->heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) {
    // A decoder can turn out to be absent as late as this, whatever the flags said; that still
    // counts as a missing codec, not as a damaged picture.
    if (e.code == heif_error_Unsupported_feature && e.subcode == heif_suberror_Unsupported_codec)
      return missing(heic ? kHeicCodecMissingText : kCodecMissingText);
    return failed(fmt::format("HEIF: {}", e.message));
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> img(raw_img, lib->heif_image_release);
  int stride = 0;
  const std::uint8_t* plane = lib->heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  // The size is asked again of the decoded image, because the copy below must match the plane that
  // was returned, not what the handle announced.
  const int iw = lib->heif_image_get_width(img.get(), heif_channel_interleaved);
  const int ih = lib->heif_image_get_height(img.get(), heif_channel_interleaved);
  if (plane == nullptr || iw <= 0 || ih <= 0) return failed("HEIF: no pixels");
  Picture pic;
  pic.image = Image::make(alpha ? ColorType::kRgba8 : ColorType::kRgb8, static_cast<std::uint32_t>(iw),
                          static_cast<std::uint32_t>(ih));
  // The library may pad its rows, so source and target strides differ: 100 RGB pixels take 300
  // bytes, and a source stride of 304 has 4 bytes skipped per row. A source row shorter than the
  // target's would make the copy read past it.
  if (static_cast<std::size_t>(stride) < pic.image.stride()) return failed("HEIF: short rows");
  for (std::uint32_t y = 0; y < pic.image.height; ++y)
    std::memcpy(pic.image.row(y), plane + static_cast<std::size_t>(stride) * y, pic.image.stride());
  pic.orientation = 1;  // rotation and mirror already applied by libheif
  return pic;
}

// Maps LibRaw's flip code to the EXIF number: 3 is a half turn, 6 a quarter turn clockwise, 5 a
// quarter turn counter-clockwise, which EXIF calls 8. Other codes, 0 included, give no value, so
// the preview's own or the stored orientation can still decide.
std::optional<std::uint32_t> flip_to_exif(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return std::nullopt;
  }
}

// Takes the preview embedded in the file and does not develop the sensor data. `px` serves only to
// choose how far a JPEG preview may be reduced while decoding.
std::expected<Picture, PlatformDecodeError> decode_raw(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t px) {
  const RawApi* lib = raw_api();
  if (lib == nullptr) return missing(kCodecMissingText);
  std::unique_ptr<libraw_data_t, decltype(&libraw_close)> raw(lib->libraw_init(0), lib->libraw_close);
  if (!raw) return failed("RAW: no decoder");
  // Every format other than HEIF and AVIF lands here, so bytes LibRaw will not open are reported
  // as a format without a codec. LibRaw goes on reading from this buffer when it unpacks the
  // preview.
  if (lib->libraw_open_buffer(raw.get(), const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS)
    return missing(kCodecMissingText);
  if (lib->libraw_unpack_thumb(raw.get()) != LIBRAW_SUCCESS) return failed("RAW: no embedded preview");
  int rc = 0;
  std::unique_ptr<libraw_processed_image_t, decltype(&libraw_dcraw_clear_mem)> thumb(
      lib->libraw_dcraw_make_mem_thumb(raw.get(), &rc), lib->libraw_dcraw_clear_mem);
  if (!thumb || rc != LIBRAW_SUCCESS) return failed("RAW: preview unreadable");
  Picture pic;
  pic.orientation = flip_to_exif(raw->sizes.flip);
  if (thumb->type == LIBRAW_IMAGE_JPEG) {
    std::span<const std::uint8_t> jpeg(thumb->data, thumb->data_size);
    auto info = image::probe(jpeg, kMaxBytes);
    if (!info) return failed("RAW preview: " + info.error().text);
    unsigned scale = 1;
    // The strongest reduction is tried first, and the first one whose longer side still reaches
    // `px` wins, so the later resize never has to enlarge. For a 6000 x 4000 preview and px 1600,
    // 8 gives 750, 4 gives 1500 and 2 gives 3000, so the scale is 2. When none reaches `px`, the
    // scale stays 1.
    for (unsigned s : {8u, 4u, 2u})
      if (std::max(image::jpeg_scaled(info->width, s), image::jpeg_scaled(info->height, s)) >= px) {
        scale = s;
        break;
      }
    image::DecodeOptions opts;
    opts.alloc_limit = kMaxBytes;
    opts.jpeg_scale = scale;
    opts.want_orientation = true;
    auto d = image::decode(jpeg, opts);
    if (!d) return failed("RAW preview: " + d.error().text);
    pic.image = std::move(d->image);
    // The JPEG's own orientation counts only when LibRaw reported no turn.
    if (!pic.orientation) pic.orientation = d->orientation;
    return pic;
  }
  if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->colors == 3 && thumb->bits == 8) {
    const std::uint64_t n = image::sat_mul(image::sat_mul(thumb->width, thumb->height), 3);
    // The copy length comes from the stated sides, so it is checked against the bytes present: 160
    // x 120 needs 57,600.
    if (n > thumb->data_size) return failed("RAW preview: short bitmap");
    pic.image = Image::make(ColorType::kRgb8, thumb->width, thumb->height);
    std::memcpy(pic.image.data.get(), thumb->data, n);
    return pic;
  }
  return failed("RAW: preview in an unsupported form");
}

}  // namespace

// The probe runs once and its result is kept for the life of the process; a codec installed later
// is not noticed until a restart. Without libheif both of its flags stay false.
PlatformCodecs PlatformCodecs::installed() {
  static const PlatformCodecs found = [] {
    PlatformCodecs c;
    if (const HeifApi* lib = heif_api()) {
      c.hevc = lib->heif_have_decoder_for_format(heif_compression_HEVC) != 0;
      c.av1 = lib->heif_have_decoder_for_format(heif_compression_AV1) != 0;
    }
    c.raw = raw_api() != nullptr;
    return c;
  }();
  return found;
}

// Adding m / 2 before dividing rounds to nearest: 4000 x 3000 at px 1600 gives (1600 * 3000 +
// 2000) / 4000 = 1200 for the short side. A 10000 x 2 strip at px 100 would round to 0 there and
// is raised to 1. The products are 64-bit because px * s can exceed 32 bits.
std::pair<std::uint32_t, std::uint32_t> platform_target_size(std::uint32_t w, std::uint32_t h,
                                                             std::uint32_t px) {
  const std::uint64_t m = std::max<std::uint64_t>({w, h, 1});
  if (m <= px) return {std::max(w, 1u), std::max(h, 1u)};
  auto side = [&](std::uint64_t s) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t{px} * s + m / 2) / m));
  };
  return {side(w), side(h)};
}

std::expected<std::vector<std::uint8_t>, PlatformDecodeError> platform_decode(
    std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stored_orientation,
    std::uint32_t px, const PlatformCodecs& codecs) {
  const image::Format format = image::detect_format(bytes);
  // This starting value is what the caller gets when the format is neither HEIF nor AVIF and RAW
  // is switched off.
  std::expected<Picture, PlatformDecodeError> pic = Failure(PlatformDecodeError{true, kCodecMissingText});
  if (format == image::Format::kHeif || format == image::Format::kAvif) {
    pic = decode_heif(bytes, format == image::Format::kHeif, codecs);
  } else if (codecs.raw) {
    pic = decode_raw(bytes, px);
  }
  if (!pic) return Failure(std::move(pic.error()));

  Image img = std::move(pic->image);
  const auto [tw, th] = platform_target_size(img.width, img.height, px);
  // Shrinking comes before turning so that fewer pixels are moved; the bound is a square, so a
  // quarter turn cannot break it.
  if (tw != img.width || th != img.height) img = area_resize(img, tw, th);
  std::optional<std::uint32_t> o = pic->orientation;
  // Only the low byte of the stored value counts, so 0x106 is read as 6. A result outside 1 to 8
  // leaves the picture as it is.
  if (!o && stored_orientation) o = *stored_orientation & 0xFF;
  if (o && *o >= 1 && *o <= 8) img = image::orient(std::move(img), *o);
  if (std::max(img.width, img.height) > px) {
    const auto [fw, fh] = fit_within(img.width, img.height, px);
    img = area_resize(img, fw, fh);
  }
  // JPEG holds no alpha channel, so RGBA pictures are brought to RGB first.
  auto jpeg = image::encode_jpeg(image::to_rgb8(img), 82);
  if (!jpeg) return failed(jpeg.error());
  return std::move(*jpeg);
}

}  // namespace pm::platform
