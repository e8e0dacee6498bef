/*
 * Turns image files held in memory into pixels, with an optional ICC profile and EXIF orientation.
 * probe detects the format and asks that format's own probe for size and pixel type; decode calls
 * probe first, checks the resulting output size against the limit and only then lets the format's
 * decoder allocate and fill the image. The GIF, WebP and TIFF decoders open the file again and
 * compare its layout with the probed one, since the image is sized from the probe. Library handles
 * sit in small structs that close them on each return path. The orientation is reported and not
 * applied to the pixels.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jconfig.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "core/image/bmp.hpp"
#include "core/image/codec_glue.h"
#include "core/image/image.hpp"
#include "core/base/shared_library.hpp"

namespace pm::image {
namespace {

// Progressive JPEGs cost a pass over the coefficients per scan: a file with
// thousands of tiny scans would run for minutes. Real encoders write about
// ten.
constexpr int kJpegScanLimit = 500;

DecodeError err(DecodeFailure kind, std::string text) { return {kind, std::move(text)}; }
DecodeError damaged(std::string text) { return {DecodeFailure::kUndecodable, std::move(text)}; }
DecodeError too_large(const char* what) {
  return {DecodeFailure::kTooLarge, fmt::format("{}: decoded picture too large", what)};
}

// Keeps the three failure kinds apart for the caller: over the limit, valid but not supported
// here, and damaged. Any code without a case of its own counts as damaged.
DecodeError from_glue(int code, const char* what, const char* text) {
  switch (code) {
    case PM_GLUE_TOO_LARGE: return {DecodeFailure::kTooLarge, fmt::format("{}: {}", what, text)};
    case PM_GLUE_UNSUPPORTED:
      return {DecodeFailure::kNotDecodableHere, fmt::format("{}: {}", what, text)};
    default: return damaged(fmt::format("{}: {}", what, text));
  }
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Takes ownership of a malloc'd block from the C side.
std::optional<std::vector<std::uint8_t>> adopt(unsigned char* p, unsigned len) {
  // Null means the file had no such block and gives nullopt, while a block of length 0 gives an
  // empty vector. The bytes are copied before the block is freed, so the caller must not use p
  // afterwards.
  if (p == nullptr) return std::nullopt;
  std::vector<std::uint8_t> v(p, p + len);
  std::free(p);
  return v;
}

// ---------------------------------------------------------------- JPEG

// The TIFF block of the first APP1 "Exif" segment before the first scan.
std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
  // Starts behind the two-byte start marker without checking it, since decode_jpeg calls this only
  // after a successful decode. Anything malformed on the way ends the search with an empty span.
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    const std::uint8_t m = b[pos + 1];
    // A marker may be preceded by extra 0xFF fill bytes. Moving by one keeps the last of them as
    // the marker's own 0xFF.
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    // These markers stand alone, with no length field behind them.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    // The length counts its own two bytes but not the marker, so the segment ends at pos + 2 +
    // len.
    const std::size_t len = be16(&b[pos + 2]);
    if (len < 2 || pos + 2 + len > b.size()) break;
    // The block begins after marker (2), length (2) and identifier (6), hence pos + 10. Length
    // field and identifier are part of len, hence len - 8, which the len >= 8 test keeps from
    // wrapping.
    if (m == 0xE1 && len >= 8 && std::memcmp(&b[pos + 4], "Exif\0\0", 6) == 0)
      return b.subspan(pos + 10, len - 8);
    pos += 2 + len;
  }
  return {};
}

// Works from the frame header alone and refuses what decode_jpeg cannot deliver: lossless or
// hierarchical coding, samples other than 8 bits, and a height that is not known before the scan.
DecodeResult<ImageInfo> probe_jpeg(std::span<const std::uint8_t> b) {
  auto frame = read_jpeg_frame(b);
  if (!frame) return std::unexpected(damaged("JPEG: no frame header"));
  if (frame->lossless || frame->hierarchical)
    return std::unexpected(err(DecodeFailure::kNotDecodableHere, "JPEG: lossless or hierarchical"));
  if (frame->precision != 8)
    return std::unexpected(err(DecodeFailure::kNotDecodableHere,
                               fmt::format("JPEG: {}-bit samples", frame->precision)));
  if (frame->height == 0)  // height given later by a DNL marker
    return std::unexpected(err(DecodeFailure::kNotDecodableHere, "JPEG: height defined by DNL"));
  if (frame->width == 0) return std::unexpected(damaged("JPEG: zero width"));
  ImageInfo info;
  info.format = Format::kJpeg;
  info.width = frame->width;
  info.height = frame->height;
  info.progressive = frame->progressive;
  // Four components also give RGB, because the C side converts CMYK while decoding.
  switch (frame->components) {
    case 1: info.type = ColorType::kGrey8; break;
    case 3:
    case 4: info.type = ColorType::kRgb8; break;
    default:
      return std::unexpected(damaged(fmt::format("JPEG: {} components", frame->components)));
  }
  return info;
}

DecodeResult<Decoded> decode_jpeg(std::span<const std::uint8_t> b, const ImageInfo& info,
                                  const DecodeOptions& o) {
  const unsigned scale = o.jpeg_scale;
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8)
    return std::unexpected(damaged("JPEG: bad scale"));
  Decoded d;
  // The C side fails unless its own scaled size equals the one computed here, so jpeg_scaled must
  // round the way libjpeg does.
  d.image = Image::make(info.type, jpeg_scaled(info.width, scale), jpeg_scaled(info.height, scale));
  unsigned char* icc = nullptr;
  unsigned icc_len = 0;
  char text[512] = {};  // more than libjpeg's message length
  const int rc = pm_jpeg_decode(b.data(), b.size(), static_cast<int>(scale),
                                static_cast<unsigned long>(o.alloc_limit), kJpegScanLimit,
                                static_cast<int>(channels(info.type)), d.image.data.get(),
                                d.image.stride(), d.image.width, d.image.height,
                                o.want_icc ? &icc : nullptr, &icc_len, text, sizeof text);
  if (rc != PM_GLUE_OK) return std::unexpected(from_glue(rc, "JPEG", text));
  // Without want_icc the C side was given no place to put a profile, so icc is still null and this
  // gives nullopt.
  d.icc = adopt(icc, icc_len);
  // The orientation comes from a separate walk over the file's segments, not from the C decoder.
  if (o.want_orientation) d.orientation = exif_block_orientation(jpeg_exif(b));
  return d;
}

// ---------------------------------------------------------------- PNG

ColorType png_type(const pm_png_header& h) {
  const bool deep = h.bit_depth == 16;
  switch (h.color_type) {
    case PNG_COLOR_TYPE_PALETTE: return h.has_trns ? ColorType::kRgba8 : ColorType::kRgb8;
    case PNG_COLOR_TYPE_GRAY:
      if (deep) return h.has_trns ? ColorType::kGreyAlpha16 : ColorType::kGrey16;
      return h.has_trns ? ColorType::kGreyAlpha8 : ColorType::kGrey8;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return deep ? ColorType::kGreyAlpha16 : ColorType::kGreyAlpha8;
    case PNG_COLOR_TYPE_RGB:
      if (deep) return h.has_trns ? ColorType::kRgba16 : ColorType::kRgb16;
      return h.has_trns ? ColorType::kRgba8 : ColorType::kRgb8;
    default: return deep ? ColorType::kRgba16 : ColorType::kRgba8;
  }
}

// Limits above 0x7fffffff, the largest chunk length PNG permits, are brought down to it: 4 GiB
// becomes 2147483647, one million stays as it is.
unsigned long chunk_cap(std::uint64_t limit) {
  return static_cast<unsigned long>(std::min<std::uint64_t>(limit, 0x7fffffff));
}

DecodeResult<ImageInfo> probe_png(std::span<const std::uint8_t> b, std::uint64_t limit) {
  pm_png_header h{};
  char text[256] = {};
  const int rc = pm_png_probe(b.data(), b.size(), chunk_cap(limit), &h, text, sizeof text);
  if (rc != PM_GLUE_OK) return std::unexpected(from_glue(rc, "PNG", text));
  ImageInfo info;
  info.format = Format::kPng;
  info.width = h.width;
  info.height = h.height;
  info.type = png_type(h);
  return info;
}

DecodeResult<Decoded> decode_png(std::span<const std::uint8_t> b, const ImageInfo& info,
                                 const DecodeOptions& o) {
  Decoded d;
  d.image = Image::make(info.type, info.width, info.height);
  std::vector<unsigned char*> rows(info.height);
  // The C side writes through these pointers straight into the image, so d.image must keep its
  // buffer until the call returns.
  for (std::uint32_t y = 0; y < info.height; ++y) rows[y] = d.image.row(y);
  unsigned char *icc = nullptr, *exif = nullptr;
  unsigned icc_len = 0, exif_len = 0;
  char text[256] = {};
  const int rc = pm_png_decode(b.data(), b.size(), chunk_cap(o.alloc_limit), rows.data(),
                               info.width, info.height, static_cast<int>(channels(info.type)),
                               static_cast<int>(sample_bytes(info.type) * 8), &icc, &icc_len,
                               &exif, &exif_len, text, sizeof text);
  if (rc != PM_GLUE_OK) return std::unexpected(from_glue(rc, "PNG", text));
  // Both blocks are adopted even when not wanted, because adopt is also what frees them. The
  // options only decide what is passed on.
  auto icc_bytes = adopt(icc, icc_len);
  auto exif_bytes = adopt(exif, exif_len);
  if (o.want_icc) d.icc = std::move(icc_bytes);
  if (o.want_orientation && exif_bytes) d.orientation = exif_block_orientation(*exif_bytes);
  return d;
}

// ---------------------------------------------------------------- GIF

struct GifSource {
  // The read position that giflib gets as its user data. pos stays at or below the size, which
  // gif_read relies on when it subtracts.
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// Gives fewer bytes than asked at the end of the data, which giflib treats as a failed read. A
// negative n counts as 0.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)),
                                                 s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

// giflib keeps a pointer to source, so an object must stay where it is once gif_open has filled
// it. The destructor closes the handle while source still exists.
struct GifFile {
  GifFileType* gif = nullptr;
  GifSource source;
  ~GifFile() {
    int e = 0;
    if (gif != nullptr) DGifCloseFile(gif, &e);
  }
};

// The canvas size together with the first frame's transparent colour index, where -1 means none
// and so matches no pixel.
struct GifFrame {
  std::uint32_t width = 0, height = 0;  // the canvas
  int transparent = -1;
};

// Reads up to the first image descriptor.
DecodeResult<GifFrame> gif_open(GifFile& f, std::span<const std::uint8_t> b) {
  // On success the handle stands right before the pixel data of the first frame, which is where
  // decode_gif goes on reading lines.
  f.source.bytes = b;
  int e = 0;
  f.gif = DGifOpen(&f.source, gif_read, &e);
  if (f.gif == nullptr) return std::unexpected(damaged("GIF: bad header"));
  GifFrame frame;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(f.gif, &type) == GIF_ERROR) return std::unexpected(damaged("GIF: bad record"));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(damaged("GIF: no picture"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(f.gif, &code, &ext) == GIF_ERROR)
        return std::unexpected(damaged("GIF: bad extension"));
      // ext[0] is the block's length, ext[1] its flags and ext[4] the transparent index, so at
      // least four data bytes are needed. If several such blocks precede the picture, the last one
      // counts.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
        frame.transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read to the end, or the next record type would be read
      // from the middle of the extension.
      while (ext != nullptr)
        if (DGifGetExtensionNext(f.gif, &ext) == GIF_ERROR)
          return std::unexpected(damaged("GIF: bad extension"));
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(f.gif) == GIF_ERROR) return std::unexpected(damaged("GIF: bad descriptor"));
      const GifImageDesc& im = f.gif->Image;
      if (im.Width <= 0 || im.Height <= 0) return std::unexpected(damaged("GIF: empty frame"));
      // The canvas grows to hold a frame that sticks out: a screen 100 wide with a frame of 20 at
      // left 90 gives 110. decode_gif depends on this when it writes at Left + x and Top + y.
      frame.width = static_cast<std::uint32_t>(std::max(f.gif->SWidth, im.Left + im.Width));
      frame.height = static_cast<std::uint32_t>(std::max(f.gif->SHeight, im.Top + im.Height));
      return frame;
    }
  }
}

DecodeResult<ImageInfo> probe_gif(std::span<const std::uint8_t> b) {
  GifFile f;
  auto frame = gif_open(f, b);
  if (!frame) return std::unexpected(std::move(frame.error()));
  ImageInfo info;
  info.format = Format::kGif;
  info.width = frame->width;
  info.height = frame->height;
  // The type is RGBA even without a transparent colour, since the frame may leave part of the
  // canvas uncovered.
  info.type = ColorType::kRgba8;
  return info;
}

// The first frame on a transparent canvas of the logical screen's size.
DecodeResult<Decoded> decode_gif(std::span<const std::uint8_t> b, const ImageInfo& info) {
  GifFile f;
  auto frame = gif_open(f, b);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The image is allocated from info while the rows are placed by the frame just read, so the two
  // must agree.
  if (frame->width != info.width || frame->height != info.height)
    return std::unexpected(damaged("GIF: size changed"));
  const GifImageDesc& im = f.gif->Image;
  // A frame's own colour table takes precedence over the one shared by the whole file.
  const ColorMapObject* map = im.ColorMap != nullptr ? im.ColorMap : f.gif->SColorMap;
  if (map == nullptr) return std::unexpected(damaged("GIF: no colour table"));
  Decoded d;
  d.image = Image::make(ColorType::kRgba8, info.width, info.height);
  // All zero is fully transparent, so pixels that put_row skips need no further work.
  std::memset(d.image.data.get(), 0, d.image.size_bytes());
  std::vector<GifPixelType> line(static_cast<std::size_t>(im.Width));
  // Reads the next stored line and places it at row y of the frame. Lines can only be read in
  // stored order, so the loops below must call this in exactly that order.
  auto put_row = [&](int y) -> bool {
    if (DGifGetLine(f.gif, line.data(), im.Width) == GIF_ERROR) return false;
    std::uint8_t* out = d.image.row(static_cast<std::uint32_t>(im.Top + y)) + 4 * std::size_t(im.Left);
    for (int x = 0; x < im.Width; ++x, out += 4) {
      const int idx = line[static_cast<std::size_t>(x)];
      // The transparent index and indices beyond the colour table leave the canvas untouched.
      if (idx == frame->transparent || idx >= map->ColorCount) continue;
      out[0] = map->Colors[idx].Red;
      out[1] = map->Colors[idx].Green;
      out[2] = map->Colors[idx].Blue;
      out[3] = 255;
    }
    return true;
  };
  if (im.Interlace) {
    // Interlaced lines come in four passes. For a height of 10 the rows arrive as 0, 8, then 4,
    // then 2, 6, then 1, 3, 5, 7, 9.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < im.Height; y += kStep[pass])
        if (!put_row(y)) return std::unexpected(damaged("GIF: picture data cut short"));
  } else {
    for (int y = 0; y < im.Height; ++y)
      if (!put_row(y)) return std::unexpected(damaged("GIF: picture data cut short"));
  }
  return d;
}

// ---------------------------------------------------------------- WebP

struct Demux {
  // The demuxer points into the file's bytes and does not copy them, so the input must outlive it.
  WebPDemuxer* d = nullptr;
  ~Demux() { WebPDemuxDelete(d); }
};

// Holds the canvas size, which for an animation can be larger than its first frame.
struct WebpFrame {
  std::uint32_t width = 0, height = 0;
  bool alpha = false;
};

// Opens the container and positions it on frame 1. The iterator belongs to the caller, who must
// release it whether or not this succeeds, and before dm goes away.
DecodeResult<WebpFrame> webp_open(Demux& dm, WebPIterator& it, std::span<const std::uint8_t> b) {
  WebPData data{b.data(), b.size()};
  dm.d = WebPDemux(&data);
  if (dm.d == nullptr) return std::unexpected(damaged("WebP: bad container"));
  if (!WebPDemuxGetFrame(dm.d, 1, &it)) return std::unexpected(damaged("WebP: no picture"));
  WebpFrame f;
  f.width = WebPDemuxGetI(dm.d, WEBP_FF_CANVAS_WIDTH);
  f.height = WebPDemuxGetI(dm.d, WEBP_FF_CANVAS_HEIGHT);
  // Alpha may be announced by the container or found only in the frame itself; either one is
  // enough to ask for RGBA.
  f.alpha = (WebPDemuxGetI(dm.d, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0 || it.has_alpha;
  if (f.width == 0 || f.height == 0) return std::unexpected(damaged("WebP: empty canvas"));
  return f;
}

DecodeResult<ImageInfo> probe_webp(std::span<const std::uint8_t> b) {
  Demux dm;
  WebPIterator it{};
  auto f = webp_open(dm, it, b);
  // Released before the result is looked at, so the failure path needs no release of its own.
  WebPDemuxReleaseIterator(&it);
  if (!f) return std::unexpected(std::move(f.error()));
  ImageInfo info;
  info.format = Format::kWebp;
  info.width = f->width;
  info.height = f->height;
  info.type = f->alpha ? ColorType::kRgba8 : ColorType::kRgb8;
  return info;
}

// Copies the first chunk named id, so the result stays valid after the iterator and the demuxer
// are gone. A missing chunk gives nullopt.
std::optional<std::vector<std::uint8_t>> webp_chunk(WebPDemuxer* d, const char* id) {
  WebPChunkIterator c{};
  std::optional<std::vector<std::uint8_t>> out;
  if (WebPDemuxGetChunk(d, id, 1, &c))
    out.emplace(c.chunk.bytes, c.chunk.bytes + c.chunk.size);
  WebPDemuxReleaseChunkIterator(&c);
  return out;
}

DecodeResult<Decoded> decode_webp(std::span<const std::uint8_t> b, const ImageInfo& info,
                                  const DecodeOptions& o) {
  Demux dm;
  WebPIterator it{};
  auto f = webp_open(dm, it, b);
  if (!f || f->width != info.width || f->height != info.height) {
    WebPDemuxReleaseIterator(&it);
    // If the open succeeded, the only way into this branch is a size that differs from the probed
    // one.
    return std::unexpected(f ? damaged("WebP: size changed") : std::move(f.error()));
  }
  Decoded d;
  d.image = Image::make(info.type, info.width, info.height);
  const bool rgba = info.type == ColorType::kRgba8;
  // A frame that covers the whole canvas can be decoded straight into the image. Any other goes
  // through a buffer of its own and is then copied into place.
  const bool whole = it.x_offset == 0 && it.y_offset == 0 &&
                     static_cast<std::uint32_t>(it.width) == info.width &&
                     static_cast<std::uint32_t>(it.height) == info.height;
  // Stays false when the frame is empty or reaches beyond the canvas, so both are reported as
  // damaged without any write.
  bool ok = false;
  if (whole) {
    const auto stride = static_cast<int>(d.image.stride());
    ok = (rgba ? WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, d.image.data.get(),
                                    d.image.size_bytes(), stride)
               : WebPDecodeRGBInto(it.fragment.bytes, it.fragment.size, d.image.data.get(),
                                   d.image.size_bytes(), stride)) != nullptr;
  } else if (it.width > 0 && it.height > 0 &&
             std::uint64_t(it.x_offset) + std::uint64_t(it.width) <= info.width &&
             std::uint64_t(it.y_offset) + std::uint64_t(it.height) <= info.height) {
    // An animation's first frame may cover part of the canvas only.
    std::memset(d.image.data.get(), 0, d.image.size_bytes());
    // The frame is decoded with tightly packed rows of its own width: 10 RGBA pixels make an
    // fstride of 40, whatever the canvas width. The copy below then shifts each row by x_offset
    // pixels.
    const unsigned bpp = bytes_per_pixel(info.type);
    const std::size_t fstride = std::size_t(it.width) * bpp;
    auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(fstride * std::size_t(it.height));
    ok = (rgba ? WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, frame.get(),
                                    fstride * it.height, static_cast<int>(fstride))
               : WebPDecodeRGBInto(it.fragment.bytes, it.fragment.size, frame.get(),
                                   fstride * it.height, static_cast<int>(fstride))) != nullptr;
    for (int y = 0; ok && y < it.height; ++y)
      std::memcpy(d.image.row(static_cast<std::uint32_t>(it.y_offset + y)) + std::size_t(it.x_offset) * bpp,
                  frame.get() + fstride * std::size_t(y), fstride);
  }
  // Comes after the last use of the frame's offsets and data, and before the check, so success and
  // failure both release it.
  WebPDemuxReleaseIterator(&it);
  if (!ok) return std::unexpected(damaged("WebP: picture data damaged"));
  if (o.want_icc) d.icc = webp_chunk(dm.d, "ICCP");
  if (o.want_orientation) {
    if (auto exif = webp_chunk(dm.d, "EXIF")) {
      std::span<const std::uint8_t> block(*exif);
      // The chunk may carry the JPEG-style "Exif" prefix. exif_block_orientation expects the
      // byte-order mark first and would find nothing with the prefix in place.
      if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
      d.orientation = exif_block_orientation(block);
    }
  }
  return d;
}

// ---------------------------------------------------------------- TIFF

// libtiff is opened on the first TIFF (core/base/shared_library.hpp): with its
// compression libraries it cost every start of the process several
// milliseconds. Without it a TIFF is "not decodable here".
#define PM_TIFF_FUNCTIONS(X) \
  X(TIFFClientOpenExt) \
  X(TIFFClose) \
  X(TIFFGetField) \
  X(TIFFGetFieldDefaulted) \
  X(TIFFIsCODECConfigured) \
  X(TIFFIsTiled) \
  X(TIFFOpenOptionsAlloc) \
  X(TIFFOpenOptionsFree) \
  X(TIFFOpenOptionsSetErrorHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFRGBAImageOK) \
  X(TIFFReadEncodedStrip) \
  X(TIFFReadRGBAImageOriented) \
  X(TIFFReadTile) \
  X(TIFFScanlineSize64) \
  X(TIFFTileSize) \
  X(TIFFGetVersion)
// Calls to libtiff go through this table, so a function used below must also be in the list above.
PM_LIBRARY_API(TiffApi, PM_TIFF_FUNCTIONS);

// Null when the library cannot be opened. probe_tiff and decode_tiff test for that first; the
// helpers between them call through the pointer without a test.
const TiffApi* tiff_api() { return open_library_once<TiffApi>(PM_LIBTIFF_FILE); }

DecodeError no_tiff_library() { return err(DecodeFailure::kNotDecodableHere, "TIFF: libtiff is not available"); }

// The input with libtiff's read position. pos may lie beyond the end after a seek, which tiff_read
// answers with 0 bytes.
struct TiffSource {
  std::span<const std::uint8_t> bytes;
  toff_t pos = 0;
};

// The end test must precede the subtraction, which would wrap for a position past the end. A short
// count tells libtiff that the data ran out.
tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->pos >= s->bytes.size()) return 0;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, take);
  s->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
// Any whence other than SEEK_CUR and SEEK_END counts from the start. The position is not limited
// to the size, and seeking itself does not fail.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  std::uint64_t to = sat_add(base, off);
  s->pos = to;
  return to;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// Offers the whole input as if it were a mapped file, so libtiff can use the bytes in place. The
// const is cast away only to fit the signature; the file is opened for reading.
int tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* s = static_cast<TiffSource*>(h);
  *base = const_cast<std::uint8_t*>(s->bytes.data());
  *size = s->bytes.size();
  return 1;
}
// The mapping is the caller's own memory, so there is nothing to undo.
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// Returning 1 tells libtiff that the message was handled, which keeps its global handler from
// printing it.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff holds a pointer to source, so an object must not move while open. Closing happens in the
// destructor body, when source is still alive.
struct TiffFile {
  TiffSource source;
  TIFF* tif = nullptr;
  ~TiffFile() {
    if (tif != nullptr) tiff_api()->TIFFClose(tif);
  }
};

// Needs tiff_api() to be non-null. False covers both a failed options allocation and a file
// libtiff will not open.
bool tiff_open(TiffFile& f, std::span<const std::uint8_t> b, std::uint64_t limit) {
  f.source.bytes = b;
  TIFFOpenOptions* opts = tiff_api()->TIFFOpenOptionsAlloc();
  if (opts == nullptr) return false;
  // libtiff takes a signed size, so a larger limit is cut to INT64_MAX instead of turning
  // negative.
  tiff_api()->TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  tiff_api()->TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_quiet, nullptr);
  tiff_api()->TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  f.tif = tiff_api()->TIFFClientOpenExt("memory", "r", &f.source, tiff_read, tiff_write, tiff_seek, tiff_close,
                            tiff_size, tiff_map, tiff_unmap, opts);
  // The options are needed for the open call alone and are freed whether or not it succeeded.
  tiff_api()->TIFFOpenOptionsFree(opts);
  return f.tif != nullptr;
}

struct TiffLayout {
  ImageInfo info;
  bool direct = false;  // samples copied as stored; else through libtiff's RGBA reader
  std::uint16_t spp = 1, bits = 1;
};

// Decides the pixel type and the way the file will be read. Grey and RGB with interleaved samples
// of 8 or 16 bits, and RGB in 32-bit floats, keep their depth and are copied directly. Everything
// else must pass libtiff's own check and comes out as 8-bit RGBA.
DecodeResult<TiffLayout> tiff_layout(TIFF* tif) {
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bits = 1, photometric = 0, format = SAMPLEFORMAT_UINT,
                planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  if (!tiff_api()->TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !tiff_api()->TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(damaged("TIFF: no picture size"));
  if (w == 0 || h == 0) return std::unexpected(damaged("TIFF: empty picture"));
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Without the photometric tag, three or more samples are taken as RGB and fewer as grey.
  if (!tiff_api()->TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // Checked before the layout, so a missing codec is reported as "not decodable here" and not
  // later as damaged picture data.
  if (!tiff_api()->TIFFIsCODECConfigured(compression))
    return std::unexpected(err(DecodeFailure::kNotDecodableHere,
                               fmt::format("TIFF: compression {} not built in", compression)));
  TiffLayout l;
  l.spp = spp;
  l.bits = bits;
  l.info.format = Format::kTiff;
  l.info.width = w;
  l.info.height = h;
  // With one sample per pixel both planar settings store the same bytes, so the tag does not
  // matter.
  const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
  // Only grey with black as zero qualifies. The inverted kind would come out negative if copied as
  // stored, so it goes to the RGBA reader.
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  if (contig && (grey || rgb)) {
    if (format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) {
      static const ColorType k8[] = {ColorType::kGrey8, ColorType::kGreyAlpha8, ColorType::kRgb8, ColorType::kRgba8};
      static const ColorType k16[] = {ColorType::kGrey16, ColorType::kGreyAlpha16, ColorType::kRgb16, ColorType::kRgba16};
      // The tables are indexed by sample count: grey uses the first two entries, RGB the last two.
      // Three samples of 16 bits give k16[2], kRgb16.
      l.info.type = (bits == 8 ? k8 : k16)[spp - 1];
      l.direct = true;
      return l;
    }
    if (format == SAMPLEFORMAT_IEEEFP && bits == 32 && rgb) {
      l.info.type = spp == 3 ? ColorType::kRgbF32 : ColorType::kRgbaF32;
      l.direct = true;
      return l;
    }
  }
  // Reached by palettes, CMYK, 1-bit pictures, separate planes and the like. libtiff writes the
  // reason for a refusal into this buffer.
  char why[1024] = {};
  if (!tiff_api()->TIFFRGBAImageOK(tif, why))
    return std::unexpected(err(DecodeFailure::kNotDecodableHere, fmt::format("TIFF: {}", why)));
  l.info.type = ColorType::kRgba8;
  return l;
}

DecodeResult<ImageInfo> probe_tiff(std::span<const std::uint8_t> b, std::uint64_t limit) {
  if (tiff_api() == nullptr) return std::unexpected(no_tiff_library());
  TiffFile f;
  if (!tiff_open(f, b, limit)) return std::unexpected(damaged("TIFF: bad header"));
  auto l = tiff_layout(f.tif);
  if (!l) return std::unexpected(std::move(l.error()));
  return l->info;
}

// Copies samples as stored into an image whose type matches the file's layout, so it may be used
// only when tiff_layout set direct. False means a failed read or sizes that do not fit.
bool tiff_read_direct(TIFF* tif, Image& img) {
  const std::size_t stride = img.stride();
  if (tiff_api()->TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!tiff_api()->TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !tiff_api()->TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
        tw == 0 || th == 0)
      return false;
    const tmsize_t tile_size = tiff_api()->TIFFTileSize(tif);
    const std::size_t tile_stride = std::size_t{tw} * bytes_per_pixel(img.type);
    // The copy below reads th rows of tile_stride bytes from the buffer. A smaller tile size would
    // make it read past the end, so it is refused.
    if (tile_size <= 0 || static_cast<std::uint64_t>(tile_size) < tile_stride * th) return false;
    auto tile = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(tile_size));
    for (std::uint32_t ty = 0; ty < img.height; ty += th)
      for (std::uint32_t tx = 0; tx < img.width; tx += tw) {
        // Edge tiles are stored at full size and only the part inside the picture is copied: at
        // width 300 with tiles of 128, the third tile starts at 256 and gives 44 pixels.
        if (tiff_api()->TIFFReadTile(tif, tile.get(), tx, ty, 0, 0) < 0) return false;
        const std::uint32_t rows = std::min(th, img.height - ty);
        const std::size_t bytes = std::size_t{std::min(tw, img.width - tx)} * bytes_per_pixel(img.type);
        for (std::uint32_t r = 0; r < rows; ++r)
          std::memcpy(img.row(ty + r) + std::size_t{tx} * bytes_per_pixel(img.type),
                      tile.get() + tile_stride * r, bytes);
      }
    return true;
  }
  std::uint32_t rows_per_strip = 0;
  tiff_api()->TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // A missing tag defaults to a huge value that means one strip for the whole picture, so it is
  // cut to the height. The lower bound of 1 prevents a division by zero.
  rows_per_strip = std::min(std::max(rows_per_strip, 1u), img.height);
  // Strips are decoded right into the image, many rows at once. That works only if libtiff's row
  // length equals the image's stride exactly.
  if (static_cast<std::uint64_t>(tiff_api()->TIFFScanlineSize64(tif)) != stride) return false;
  // Rounds up, since the last strip may be shorter: 10 rows at 4 per strip make (10 + 3) / 4 = 3
  // strips of 4, 4 and 2 rows.
  const std::uint32_t strips = (img.height + rows_per_strip - 1) / rows_per_strip;
  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::uint32_t rows = std::min(rows_per_strip, img.height - s * rows_per_strip);
    const tmsize_t want = static_cast<tmsize_t>(stride * rows);
    // A strip that yields fewer bytes than its rows need fails the whole read, so no unfilled rows
    // are handed out.
    if (tiff_api()->TIFFReadEncodedStrip(tif, s, img.row(s * rows_per_strip), want) != want) return false;
  }
  return true;
}

DecodeResult<Decoded> decode_tiff(std::span<const std::uint8_t> b, const ImageInfo& info,
                                  const DecodeOptions& o) {
  if (tiff_api() == nullptr) return std::unexpected(no_tiff_library());
  TiffFile f;
  if (!tiff_open(f, b, o.alloc_limit)) return std::unexpected(damaged("TIFF: bad header"));
  auto l = tiff_layout(f.tif);
  if (!l) return std::unexpected(std::move(l.error()));
  // The type is compared as well as the size, because it fixes the bytes per pixel of the buffer
  // about to be filled.
  if (l->info.width != info.width || l->info.height != info.height || l->info.type != info.type)
    return std::unexpected(damaged("TIFF: layout changed"));
  Decoded d;
  std::uint16_t stored_orientation = 0;
  const bool has_orientation = tiff_api()->TIFFGetField(f.tif, TIFFTAG_ORIENTATION, &stored_orientation) != 0;
  d.image = Image::make(info.type, info.width, info.height);
  bool ok;
  if (l->direct) {
    ok = tiff_read_direct(f.tif, d.image);
  } else {
    // Asked for the file's own orientation, libtiff's reader flips nothing:
    // the rows come as stored and the orientation is applied by the caller.
    const int as_stored = has_orientation && stored_orientation >= 1 && stored_orientation <= 8
                              ? stored_orientation
                              : ORIENTATION_TOPLEFT;
    // libtiff packs each pixel into 32 bits with red lowest, which on a little-endian machine lies
    // in memory as R, G, B, A, the order kRgba8 needs. The final 0 asks it not to stop at the
    // first error.
    ok = tiff_api()->TIFFReadRGBAImageOriented(f.tif, info.width, info.height,
                                   reinterpret_cast<std::uint32_t*>(d.image.data.get()), as_stored, 0) != 0;
  }
  if (!ok) return std::unexpected(damaged("TIFF: picture data damaged"));
  if (o.want_icc) {
    // The profile's memory belongs to the open TIFF handle, so it is copied here before f closes
    // the file.
    std::uint32_t len = 0;
    void* profile = nullptr;
    if (tiff_api()->TIFFGetField(f.tif, TIFFTAG_ICCPROFILE, &len, &profile) && profile != nullptr)
      d.icc.emplace(static_cast<const std::uint8_t*>(profile), static_cast<const std::uint8_t*>(profile) + len);
  }
  if (o.want_orientation && has_orientation) d.orientation = stored_orientation;
  return d;
}

}  // namespace

// ---------------------------------------------------------------- shared

std::optional<JpegFrame> read_jpeg_frame(std::span<const std::uint8_t> b) {
  // Walks the segments from the start marker to the first frame header. It is stricter than
  // jpeg_exif: a byte other than 0xFF where a marker is due ends it with nullopt.
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
      continue;
    }
    // A scan or the end of the picture before any frame header means there is nothing to describe.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    const std::size_t len = be16(&b[pos + 2]);
    if (len < 2 || pos + 2 + len > b.size()) return std::nullopt;
    // C0 to CF are frame headers except for three: C4 holds Huffman tables, C8 is reserved and CC
    // sets arithmetic coding.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      // Eight bytes hold the length (2), precision (1), height (2), width (2) and component count
      // (1), the last at pos + 9.
      if (len < 8) return std::nullopt;
      JpegFrame f;
      f.sof = m;
      f.precision = b[pos + 4];
      f.height = be16(&b[pos + 5]);
      f.width = be16(&b[pos + 7]);
      f.components = b[pos + 9];
      f.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      f.lossless = m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF;
      // The groups overlap: C6 is both progressive and hierarchical, C7 both lossless and
      // hierarchical.
      f.hierarchical = m == 0xC5 || m == 0xC6 || m == 0xC7 || m == 0xCD || m == 0xCE || m == 0xCF;
      return f;
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

// Finds the orientation tag in the first directory of a TIFF block, the form EXIF data takes. The
// value is returned as stored, without a check that it lies between 1 and 8.
std::optional<std::uint32_t> exif_block_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return std::nullopt;
  // Neither reader checks bounds; each call below comes after a size test that covers its bytes.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  // Held in 64 bits so that adding to an offset near the 32-bit maximum cannot wrap and pass the
  // size test.
  const std::uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > t.size()) return std::nullopt;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The directory is a two-byte count followed by entries of 12 bytes: with the directory at 8,
    // entry 1 starts at 8 + 2 + 12 = 22.
    const std::uint64_t e = ifd + 2 + 12ull * i;
    // The count may promise more entries than the block holds; the search ends at the first one
    // cut short.
    if (e + 12 > t.size()) return std::nullopt;
    // 274 is the orientation tag. Its entry holds the type at 2, the value count at 4 and the
    // value itself at 8.
    if (u16(e) != 274) continue;
    const std::uint32_t type = u16(e + 2);
    if (u32(e + 4) == 0) return std::nullopt;
    // The value is left-aligned in its four bytes, so its width matters. A big-endian short 6 is
    // stored as 00 06 00 00: read as a short it is 6, read as a long it would be 393216.
    switch (type) {
      case 1: return t[e + 8];
      case 3: return u16(e + 8);
      case 4: return u32(e + 8);
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The limit is passed on to PNG and TIFF alone, whose libraries can allocate while reading
// headers. The other probes do not take one.
DecodeResult<ImageInfo> probe(std::span<const std::uint8_t> bytes, std::uint64_t alloc_limit) {
  switch (detect_format(bytes)) {
    case Format::kJpeg: return probe_jpeg(bytes);
    case Format::kPng: return probe_png(bytes, alloc_limit);
    case Format::kGif: return probe_gif(bytes);
    case Format::kWebp: return probe_webp(bytes);
    case Format::kTiff: return probe_tiff(bytes, alloc_limit);
    case Format::kBmp: return probe_bmp(bytes);
    case Format::kHeif:
    case Format::kAvif:
      return std::unexpected(err(DecodeFailure::kNotDecodableHere, "no built-in decoder for HEIF"));
    case Format::kUnknown: break;
  }
  return std::unexpected(damaged("format not recognised"));
}

DecodeResult<Decoded> decode(std::span<const std::uint8_t> bytes, const DecodeOptions& o) {
  auto info = probe(bytes, o.alloc_limit);
  if (!info) return std::unexpected(std::move(info.error()));
  // Scaling exists for JPEG only, so other formats are measured and decoded at full size.
  const unsigned scale = info->format == Format::kJpeg ? o.jpeg_scale : 1;
  const std::uint64_t out = sat_mul(sat_mul(jpeg_scaled(info->width, scale), jpeg_scaled(info->height, scale)),
                                    bytes_per_pixel(info->type));
  // Checked before any decoder allocates its image. A 4000 x 3000 RGB JPEG at scale 2 counts as
  // 2000 * 1500 * 3 = 9,000,000 bytes, so a scaled decode may pass where the full one would not.
  if (out > o.alloc_limit) return std::unexpected(too_large(format_name(info->format)));
  switch (info->format) {
    case Format::kJpeg: return decode_jpeg(bytes, *info, o);
    case Format::kPng: return decode_png(bytes, *info, o);
    case Format::kGif: return decode_gif(bytes, *info);
    case Format::kWebp: return decode_webp(bytes, *info, o);
    case Format::kTiff: return decode_tiff(bytes, *info, o);
    // The BMP decoder returns a bare image, so the profile and the orientation stay unset. It
    // parses the header again and applies the limit itself.
    case Format::kBmp: {
      auto img = decode_bmp(bytes, o.alloc_limit);
      if (!img) return std::unexpected(std::move(img.error()));
      Decoded d;
      d.image = std::move(*img);
      return d;
    }
    default: break;
  }
  return std::unexpected(damaged("format not recognised"));
}

// Two steps are needed so that the argument is expanded before it is quoted; with # alone the text
// would be the macro's name instead of its value.
#define PM_STR2(x) #x
#define PM_STR(x) PM_STR2(x)

// Library versions are read at run time where the library offers them, so an
// upgraded shared library changes the text. "pm-decN" names our own
// conversions (CMYK to RGB, the GIF canvas, TIFF layouts) and "bmp N" our
// BMP decoder: raise them whenever their output changes.
const std::string& decoder_identification() {
  // Built once, on the first call, and that call also opens libtiff. The text then stays the same
  // for the life of the process.
  static const std::string text = [] {
    const unsigned png = png_access_version_number();
    const int webp = WebPGetDecoderVersion();
    const TiffApi* lib = tiff_api();
    std::string tiff = lib ? lib->TIFFGetVersion() : "";
    // libtiff returns a longer text with the number behind "Version "; the next line cuts it at
    // the first space or line end. Without the library the field stays empty.
    if (auto at = tiff.find("Version "); at != std::string::npos) tiff = tiff.substr(at + 8);
    tiff = tiff.substr(0, tiff.find_first_of("\r\n "));
    // libpng packs its version in decimal, so 10203 prints as 1.2.3, while WebP uses one byte per
    // part, so 0x010203 prints the same.
    std::string t = fmt::format(
        "pm-dec1 jpeg-turbo {} png {}.{}.{} gif {}.{}.{} webp {}.{}.{} tiff {} bmp 1",
        PM_STR(LIBJPEG_TURBO_VERSION), png / 10000, png / 100 % 100, png % 100, GIFLIB_MAJOR,
        GIFLIB_MINOR, GIFLIB_RELEASE, (webp >> 16) & 0xFF, (webp >> 8) & 0xFF, webp & 0xFF,
        tiff.substr(0, 12));
    // Gives the text a fixed length of 86: shorter text is padded with spaces, longer text is cut.
    t.resize(86, ' ');
    return t;
  }();
  return text;
}

}  // namespace pm::image
