/*
 * Runs read_media with fingerprint_step as its decode step and checks which files get decode_ok,
 * phash and signature. Each case starts with a fresh budget and record, so nothing carries over,
 * and the budget must be back at zero afterwards. Rotation and a missing budget are checked after
 * the table.
 */
#include "core/scan/fingerprint_step.hpp"
#include "core/media/metadata.hpp"

#include <gtest/gtest.h>

#include "core/base/budget.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::read {
namespace {

using scan::FileKind;
using scan::ScannedFile;

std::string as_string(const test::Bytes& b) { return {b.begin(), b.end()}; }

// The decode step through read_media: which files it takes, and what it
// fills for each.
TEST(ReadMediaFingerprints, DecodableWholePhotosOnly) {
  test::TempDir dir;
  const test::Bytes jpeg = *image::encode_jpeg(test::photo_like(120, 80, 1), 90);
  test::write_pnm(dir / "s.ppm", test::photo_like(120, 80, 1));
  ASSERT_TRUE(test::run_tool({"convert", (dir / "s.ppm").string(), (dir / "s.png").string()}));
  const test::Bytes png = test::read_bytes(dir / "s.png");
  // Without its last 100 bytes the JPEG has no end marker and lacks some image data. It still
  // decodes far enough to be hashed, so this case expects decode_ok false together with a phash
  // and a signature.
  const test::Bytes cut(jpeg.begin(), jpeg.end() - 100);
  const test::Bytes turned = test::with_exif_orientation(jpeg, 6);
  const struct {
    const char* name;
    test::Bytes bytes;
    const char* ext;
    FileKind kind;
    // nullopt means that no decode was tried, which differs from false, a decode that found
    // damage.
    std::optional<bool> decode_ok;
    bool hashed;
  } cases[] = {
      {"jpeg", jpeg, "jpg", FileKind::photo, true, true},
      {"png named .jpg", png, "jpg", FileKind::photo, true, true},
      {"jpeg named .png", jpeg, "png", FileKind::photo, true, true},
      {"truncated jpeg", cut, "jpg", FileKind::photo, false, true},
      {"heic extension is not decoded here", jpeg, "heic", FileKind::photo, std::nullopt, false},
      {"a video is never decoded", jpeg, "jpg", FileKind::video, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(1ull << 30);
    ScannedFile rec;
    read_media(test::whole_read(as_string(c.bytes)), c.ext, c.kind, &budget, rec, fingerprint_step);
    EXPECT_EQ(rec.decode_ok, c.decode_ok);
    EXPECT_EQ(rec.phash.has_value(), c.hashed);
    EXPECT_EQ(rec.signature.has_value(), c.hashed);
    if (c.hashed) {
      EXPECT_EQ(rec.phash->size(), 32u);
      EXPECT_EQ(rec.signature->size(), kSignatureBytes);
      EXPECT_EQ(rec.width, 120u);
      EXPECT_EQ(rec.height, 80u);
    }
    EXPECT_EQ(budget.in_flight(), 0u);
  }
  // EXIF orientation 6: raw size kept, the signature stores it upright.
  DecodeBudget budget(1ull << 30);
  ScannedFile rec;
  read_media(test::whole_read(as_string(turned)), "jpg", FileKind::photo, &budget, rec, fingerprint_step);
  EXPECT_EQ(rec.orientation, 6u);
  EXPECT_EQ(rec.width, 120u);
  ASSERT_TRUE(rec.signature);
  // Orientation 6 turns the stored 120x80 into 80x120: signature byte 1 reads the upright width
  // and byte 5 the upright height, while rec.width above stays 120.
  EXPECT_EQ((*rec.signature)[1], 80);
  EXPECT_EQ((*rec.signature)[5], 120);
  // Without a budget nothing is decoded.
  ScannedFile none;
  // The extension and kind would allow a decode here, so the null budget alone is what prevents
  // it.
  read_media(test::whole_read(as_string(jpeg)), "jpg", FileKind::photo, nullptr, none, fingerprint_step);
  EXPECT_FALSE(none.decode_ok.has_value());
}

}  // namespace
}  // namespace pm::read
