/*
 * Feeds read items through fingerprint_file and checks the record given to the writer, the hashes
 * offered to the staging feed and the balance of both budgets. item_of builds an item as the
 * reading step would hand it over, and a Job owns the budgets and the lists that the context's
 * callbacks append to. One Job takes several items where the test is about what the feed remembers
 * between them. decode_wanted is checked apart, as a table.
 */
#include "core/scan/fingerprint_job.hpp"

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "tests/support/images.hpp"

namespace pm {
namespace {

// A whole item has all its bytes in head and a tail_offset equal to its size. With whole false the
// file claims 1000 bytes more: for a head of N bytes, size is N + 1000 and the 3-byte tail starts
// at N + 997, which leaves 997 bytes that the item does not hold.
scan::ReadItem item_of(const scan::Bytes& bytes, scan::FileKind kind, std::string ext, bool whole = true) {
  scan::ReadItem it;
  it.record.kind = kind;
  it.record.ext = std::move(ext);
  it.read.head = bytes;
  it.read.size = bytes.size();
  it.read.bytes_read = bytes.size();
  it.read.tail_offset = bytes.size();
  it.read.blake3 = hash::blake3_hex(bytes);
  if (!whole) {  // the reading step kept only a head and a tail
    it.read.size = bytes.size() + 1000;
    it.read.tail = {1, 2, 3};
    it.read.tail_offset = it.read.size - 3;
  }
  it.reserved = 100;
  return it;
}

// ctx points at the two budgets and its writer captures this, so a Job has to stay where it was
// built. ctx is declared last and is therefore destroyed before the members it refers to.
struct Job {
  DecodeBudget decode{256ull << 20};
  DecodeBudget read{1000};
  std::vector<scan::ScannedFile> written;
  std::vector<std::string> staged;
  FingerprintContext ctx;
  Job() {
    ctx.decode_budget = &decode;
    ctx.read_budget = &read;
    ctx.writer = [this](scan::ScannedFile&& r) {
      written.push_back(std::move(r));
      return true;
    };
  }
  // The hash is recorded before accept is returned, so staged lists attempts, refused ones
  // included.
  std::shared_ptr<StagingFeed> feed(std::uint64_t limit = StagingFeed::kDefaultLimit, bool accept = true) {
    return std::make_shared<StagingFeed>(
        [this, accept](std::string b3, SharedBytes) {
          staged.push_back(std::move(b3));
          return accept;
        },
        limit);
  }
};

scan::Bytes jpeg(std::uint32_t seed) {
  auto bytes = image::encode_jpeg(test::photo_like(320, 240, seed), 85);
  EXPECT_TRUE(bytes);
  return *bytes;
}

TEST(FingerprintJob, DigestsOnlyWholeDecodablePhotosWhenAsked) {
  const scan::Bytes photo = jpeg(1);
  const struct {
    const char* name;
    scan::FileKind kind;
    const char* ext;
    bool whole, decode, digest, phash;
  } cases[] = {
      {"whole jpg, decode wanted", scan::FileKind::photo, "jpg", true, true, true, true},
      {"whole jpg, queue long", scan::FileKind::photo, "jpg", true, false, false, true},
      {"jpg not kept whole", scan::FileKind::photo, "jpg", false, true, false, false},
      {"heic never decoded here", scan::FileKind::photo, "heic", true, true, false, false},
      {"video", scan::FileKind::video, "mp4", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    // detach leaves the 100 counted with no guard to give it back; the item's reserved field
    // carries the same 100, and fingerprint_file has to return it.
    job.read.acquire(100).detach();
    fingerprint_file(item_of(photo, c.kind, c.ext, c.whole), c.decode, job.ctx);
    ASSERT_EQ(job.written.size(), 1u);
    EXPECT_EQ(job.written[0].pixel_digest.has_value(), c.digest);
    EXPECT_EQ(job.written[0].phash.has_value(), c.phash);
    EXPECT_EQ(job.read.in_flight(), 0u);  // the item's read budget came back
    EXPECT_EQ(job.decode.in_flight(), 0u);
  }
}

TEST(FingerprintJob, StagingGetsEachContentOnce) {
  const scan::Bytes a = jpeg(2), b = jpeg(3);
  Job job;
  job.ctx.staging = job.feed();
  for (const auto* bytes : {&a, &b, &a, &a})
    fingerprint_file(item_of(*bytes, scan::FileKind::photo, "jpg"), false, job.ctx);
  EXPECT_EQ(job.staged, (std::vector<std::string>{hash::blake3_hex(a), hash::blake3_hex(b)}));
  // Both sends stay counted after the calls, and a counts once although it was offered three
  // times.
  EXPECT_EQ(job.ctx.staging->in_flight.load(), a.size() + b.size());
  EXPECT_EQ(job.written.size(), 4u);

  // A failed send is not retried for the same content.
  Job refusing;
  refusing.ctx.staging = refusing.feed(StagingFeed::kDefaultLimit, /*accept=*/false);
  for (int i = 0; i < 2; ++i) fingerprint_file(item_of(a, scan::FileKind::photo, "jpg"), false, refusing.ctx);
  EXPECT_EQ(refusing.staged.size(), 1u);
  EXPECT_EQ(refusing.ctx.staging->in_flight.load(), 0u);

  // No room: skipped and not remembered, so a later offer may succeed.
  Job tight;
  tight.ctx.staging = tight.feed(a.size() - 1);
  fingerprint_file(item_of(a, scan::FileKind::photo, "jpg"), false, tight.ctx);
  EXPECT_EQ(tight.ctx.staging->skipped.load(), 1u);
  EXPECT_TRUE(tight.staged.empty());
  EXPECT_TRUE(tight.ctx.staging->sent.empty());
}

// The last argument, 8, is the longest queue at which adaptive still decodes: 8 gives true, 9
// gives false, and a negative count passes as a short queue. never and always ignore the count.
TEST(FingerprintJob, DecodeWantedFollowsTheMode) {
  const struct {
    scan::DecodeCheck mode;
    std::int64_t queued_before;
    bool want;
  } cases[] = {
      {scan::DecodeCheck::never, 0, false},       {scan::DecodeCheck::always, 1000, true},
      {scan::DecodeCheck::adaptive, 1, true},     {scan::DecodeCheck::adaptive, 8, true},
      {scan::DecodeCheck::adaptive, 9, false},    {scan::DecodeCheck::adaptive, -3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_wanted(c.mode, c.queued_before, 8), c.want) << c.queued_before;
}

// Both texts end as skipped_non_media; only the object with a title and a taken time also yields a
// sidecar.
TEST(FingerprintJob, TakeoutJsonGetsItsVerdict) {
  const struct {
    const char* text;
    bool sidecar;
  } cases[] = {{R"({"title":"a.jpg","photoTakenTime":{"timestamp":"1600000000"}})", true}, {"[1,2]", false}};
  for (const auto& c : cases) {
    Job job;
    const std::string_view t(c.text);
    auto it = item_of(scan::Bytes(t.begin(), t.end()), scan::FileKind::sidecar, "json");
    it.is_json = true;
    it.record.rel_path = "Takeout/Google Photos/Trip/a.jpg.json";
    fingerprint_file(std::move(it), false, job.ctx);
    ASSERT_EQ(job.written.size(), 1u);
    ASSERT_TRUE(job.written[0].verdict);
    EXPECT_EQ(job.written[0].verdict->outcome, scan::Outcome::skipped_non_media);
    EXPECT_EQ(job.written[0].sidecar.has_value(), c.sidecar);
  }
}

}  // namespace
}  // namespace pm
