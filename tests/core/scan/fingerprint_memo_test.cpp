#include <gtest/gtest.h>

#include "core/scan/fingerprint_job.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"

namespace pm {
namespace {

scan::ReadItem photo_item(const scan::Bytes& bytes, const char* ext) {
  scan::ReadItem it;
  it.record.kind = scan::FileKind::photo;
  it.record.ext = ext;
  it.read = test::whole_read(std::string(bytes.begin(), bytes.end()));
  it.read.blake3 = hash::blake3_hex(bytes);
  return it;
}

// The fields a decode gives a photo, as one comparable value.
auto decoded_fields(const scan::ScannedFile& r) {
  return std::tuple(r.width, r.height, r.orientation, r.decode_ok, r.ends_with_eoi, r.phash, r.signature,
                    r.pixel_digest);
}

// A run of photos, some exact copies of earlier ones, each with its own
// decode decision: the job with its memo must store what the job without
// one stores, whichever copy comes first and whether or not the first one
// had its full decode, and whatever decodable extension a copy carries.
TEST(FingerprintMemo, CopiesStoreWhatTheirOwnDecodeGives) {
  const scan::Bytes a = *image::encode_jpeg(test::photo_like(640, 480, 1), 85);
  const scan::Bytes b = test::with_exif_orientation(*image::encode_jpeg(test::photo_like(300, 500, 2), 80), 6);
  const scan::Bytes cut(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2));
  const struct {
    const scan::Bytes* bytes;
    bool decode;
    const char* ext = "jpg";
  } run[] = {{&a, false}, {&a, true}, {&a, true},         {&a, false},        {&b, true},
             {&b, false}, {&b, true}, {&cut, true},       {&cut, true},       {&a, true},
             {&b, true, "png"},       {&b, false, "tif"}, {&a, true, "png"},  {&b, true}};

  auto scan_all = [&](bool with_memo) {
    DecodeBudget decode(256ull << 20), read(1ull << 30);
    std::vector<scan::ScannedFile> out;
    FingerprintContext ctx;
    ctx.decode_budget = &decode;
    ctx.read_budget = &read;
    if (!with_memo) ctx.memo.reset();
    ctx.writer = [&](scan::ScannedFile&& r) {
      out.push_back(std::move(r));
      return true;
    };
    for (const auto& step : run) fingerprint_file(photo_item(*step.bytes, step.ext), step.decode, ctx);
    EXPECT_EQ(decode.in_flight(), 0u);
    if (with_memo) {
      EXPECT_GT(ctx.memo->bytes(), 0u);
    }
    return out;
  };
  const auto plain = scan_all(false), memo = scan_all(true);
  ASSERT_EQ(plain.size(), std::size(run));
  ASSERT_EQ(memo.size(), std::size(run));
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded_fields(memo[i]), decoded_fields(plain[i]));
    if (!run[i].decode) {
      EXPECT_FALSE(memo[i].pixel_digest);
    }
    EXPECT_TRUE(memo[i].phash.has_value());
  }
}

TEST(FingerprintMemo, DropsTheOldestBeyondItsLimit) {
  read::MemoEntry e;
  e.phash = scan::Bytes(32, 1);
  const std::uint64_t one = e.footprint();
  read::FingerprintMemo memo(2 * one);
  memo.remember("a", e);
  memo.remember("b", e);
  EXPECT_EQ(memo.bytes(), 2 * one);
  e.checked = true;
  memo.remember("a", e);  // replaced in place: still the oldest
  ASSERT_TRUE(memo.find("a"));
  EXPECT_TRUE(memo.find("a")->checked);
  memo.remember("c", e);
  EXPECT_FALSE(memo.find("a"));
  EXPECT_TRUE(memo.find("b"));
  EXPECT_TRUE(memo.find("c"));
  EXPECT_EQ(memo.bytes(), 2 * one);
  read::MemoEntry huge;
  huge.signature = scan::Bytes(4 * one, 0);
  memo.remember("d", huge);  // larger than the whole memo: not kept, nothing dropped
  EXPECT_FALSE(memo.find("d"));
  EXPECT_TRUE(memo.find("b"));
}

}  // namespace
}  // namespace pm
