/*
 * Encodes an RGB picture to HEVC with libheif and collects the finished file in memory. The pixels
 * go from the caller's image into a libheif plane, through the encoder into the context, and from
 * there through a writer callback into the returned bytes. Each handle passes to a unique_ptr once
 * its creation has succeeded, so an early error return releases whatever exists by then.
 */
#include "tests/support/heic.hpp"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

namespace pm::test {

Result<Bytes> heic_with_orientation(const image::Image& stored, int orientation) {
  if (stored.type != image::ColorType::kRgb8) return fail("heic fixture: RGB8 only");
  // The value is cast to a libheif enum further down, so numbers outside 1..8 must be turned away
  // first.
  if (orientation < 1 || orientation > 8) return fail("heic fixture: orientation out of range");
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder* raw_encoder = nullptr;
  heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder);
  if (e.code != heif_error_Ok) return fail(std::string("heic fixture: ") + e.message);
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), 90);

  heif_image* raw_img = nullptr;
  e = heif_image_create(static_cast<int>(stored.width), static_cast<int>(stored.height), heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &raw_img);
  if (e.code != heif_error_Ok) return fail(std::string("heic fixture: ") + e.message);
  std::unique_ptr<heif_image, decltype(&heif_image_release)> img(raw_img, heif_image_release);
  e = heif_image_add_plane(img.get(), heif_channel_interleaved, static_cast<int>(stored.width),
                           static_cast<int>(stored.height), 8);
  if (e.code != heif_error_Ok) return fail(std::string("heic fixture: ") + e.message);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
  // Rows are copied one by one because libheif chooses its own stride: 5 RGB pixels fill 15 bytes,
  // but the next row may start later than that.
  for (std::uint32_t y = 0; y < stored.height; ++y)
    std::memcpy(plane + static_cast<std::size_t>(stride) * y, stored.row(y), stored.stride());

  std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
      heif_encoding_options_alloc(), heif_encoding_options_free);
  // libheif's enum uses the EXIF numbers, so a plain cast is enough. The pixels stay as stored;
  // only the properties describe the turn.
  options->image_orientation = static_cast<heif_orientation>(orientation);
  e = heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), nullptr);
  if (e.code != heif_error_Ok) return fail(std::string("heic fixture: ") + e.message);

  Bytes out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // The lambda captures nothing so that it converts to a C function pointer; the output vector
  // arrives through userdata instead. Appending keeps earlier data if the callback runs more than
  // once.
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) -> heif_error {
    auto* bytes = static_cast<Bytes*>(userdata);
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  e = heif_context_write(ctx.get(), &writer, &out);
  if (e.code != heif_error_Ok) return fail(std::string("heic fixture: ") + e.message);
  return out;
}

}  // namespace pm::test
