/*
 * Runs pairs of small made-up photos through MatchIndex and watches which contents it hands to its
 * put callback. A Photo becomes a ScannedFile in record_of, build_match_probe turns that into a
 * probe, and enter compares the probe with those entered before. When two match, both contents are
 * stored if they are still held. Further tests cover eviction, probes that come without content,
 * rejected records and a round trip through a real side store.
 */
#include "core/sidestore/match_index.hpp"

#include <gtest/gtest.h>

#include "core/fs/roots.hpp"
#include "tests/support/temp.hpp"

namespace pm::sidestore {
namespace {

using Phash = std::array<std::uint8_t, 32>;

// A phash differing from `base` in the first `bits` bits.
Phash flipped(const Phash& base, int bits) {
  // XOR toggles each bit once, so the Hamming distance to base is exactly `bits`. With 17, bytes 0
  // and 1 are inverted whole and byte 2 loses or gains its lowest bit. The count must stay within
  // 0 to 256, or the index runs past the array.
  Phash p = base;
  for (int i = 0; i < bits; ++i) p[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
  return p;
}

// The defaults let a table row spell out just the properties its case depends on. Two photos with
// the same content string get the same digest.
struct Photo {
  Photo(std::string content, Phash phash, std::optional<std::string> make = {}, std::optional<std::string> dto = {},
        std::uint32_t w = 4000, std::uint32_t h = 3000, std::uint32_t orientation = 1)
      : content(std::move(content)), phash(phash), make(std::move(make)), dto(std::move(dto)), w(w), h(h),
        orientation(orientation) {}
  std::string content;
  Phash phash{};
  std::optional<std::string> make;
  std::optional<std::string> dto;
  std::uint32_t w, h;
  std::uint32_t orientation;
};

// The digest is computed from the content, so it fits the bytes later passed to enter. The model
// is fixed, which leaves the make as the sole camera difference between two records.
scan::ScannedFile record_of(const Photo& p) {
  scan::ScannedFile r;
  r.blake3 = hash::blake3_hex(p.content);
  r.phash = scan::Bytes(p.phash.begin(), p.phash.end());
  r.make = p.make;
  r.model = std::string("M1");
  r.exif_dto = p.dto;
  r.width = p.w;
  r.height = p.h;
  r.orientation = p.orientation;
  return r;
}

// Copies the text into a buffer with shared ownership, so the bytes do not depend on the lifetime
// of the string passed in.
SharedBytes shared(std::string_view s) { return std::make_shared<const scan::Bytes>(s.begin(), s.end()); }

// The callback from put() captures this object by pointer, so a Recorder must outlive the index
// that uses it. The tests declare it first for that reason of destruction order.
struct Recorder {
  std::vector<std::string> stored;  // contents, in order of the puts
  StorePut put() {
    return [this](const hash::Digest& key, std::span<const std::uint8_t> bytes) {
      // Checked on every put: the key has to be the digest of the very bytes that come with it.
      EXPECT_EQ(key, hash::blake3(bytes));
      stored.emplace_back(bytes.begin(), bytes.end());
    };
  }
};

TEST(MatchIndex, PairsAreFoundOrSkippedAsTheRulesSay) {
  // The cast keeps the low eight bits, for example byte 7 is 7 * 37 + 11 = 270, stored as 14. The
  // result is a varied pattern rather than one repeated byte.
  const Phash base = [] {
    Phash p;
    for (int i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return p;
  }();
  // Inverting every bit gives distance 256, and no 16-bit word is equal to its counterpart in
  // base. A match with this hash has to come from the camera, second and size.
  const Phash far = [&] {
    Phash p = base;
    for (auto& b : p) b = static_cast<std::uint8_t>(~b);
    return p;
  }();
  const std::string t0 = "2021-06-01 12:00:00", t1 = "2021-06-01 12:00:01", t3 = "2021-06-01 12:00:03";
  // An empty `stored` means the pair is not kept. The rows come in near-twins that differ in one
  // property: distance 17 fails alone but passes with equal make, time and size, and a gap of 1
  // second is treated as a burst while 3 seconds is not. EXIF orientation 6 means a quarter turn,
  // so 4000 by 3000 is shown as 3000 by 4000 and has the same shape as the first photo.
  const struct {
    const char* name;
    Photo first, second;
    std::vector<std::string> stored;
  } cases[] = {
      {"byte-identical copies", {"A", base}, {"A", base}, {}},
      {"re-saved copy at distance 6", {"A", base}, {"B", flipped(base, 6)}, {"A", "B"}},
      {"distance 17, unrelated", {"A", base}, {"B", flipped(base, 17)}, {}},
      {"distance 17 with equal camera, second and size", {"A", base, "Cam", t0}, {"B", flipped(base, 17), "Cam", t0},
       {"A", "B"}},
      {"far hashes, same camera second and size", {"A", base, "Cam", t0}, {"B", far, "Cam", t0}, {"A", "B"}},
      {"burst 1 second apart", {"A", base, "Cam", t0}, {"B", flipped(base, 3), "Cam", t1}, {}},
      {"3 seconds apart", {"A", base, "Cam", t0}, {"B", flipped(base, 3), "Cam", t3}, {"A", "B"}},
      {"portrait against landscape", {"A", base, {}, {}, 3000, 4000}, {"B", flipped(base, 2), {}, {}, 4000, 3000}, {}},
      {"portrait by orientation matches landscape turned",
       {"A", base, {}, {}, 3000, 4000}, {"B", flipped(base, 2), {}, {}, 4000, 3000, 6}, {"A", "B"}},
      {"same shape, other size", {"A", base, {}, {}, 4000, 3000}, {"B", flipped(base, 2), {}, {}, 2000, 1500},
       {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // A new index for each case, so photos of an earlier case cannot become partners.
    MatchIndex index({}, rec.put());
    for (const Photo* p : {&c.first, &c.second}) {
      auto probe = build_match_probe(record_of(*p));
      ASSERT_TRUE(probe);
      index.enter(*probe, shared(p->content));
    }
    // The comparison is exact, so it also fixes the order, earlier photo first, and rules out a
    // second put of the same content.
    EXPECT_EQ(rec.stored, c.stored);
  }
}

TEST(MatchIndex, EvictedPartnerIsCountedAndKnownProbesHaveNoContent) {
  Phash a{};
  a[0] = 1;
  Recorder rec;
  // "first-123" takes 9 of the 10 bytes. Adding the 4 bytes of "zzzz" would make 13, so the older
  // content has to go.
  MatchIndex index({.retain_limit = 10}, rec.put());
  auto first = build_match_probe(record_of(Photo{"first-123", a}));
  index.enter(*first, shared("first-123"));
  // Unrelated photos push the first out of the 10-byte retention.
  Phash other{};
  // Differs from `a` in 129 bits: four in each of 31 bytes and five in byte 0. That keeps this
  // photo from pairing with either of the others.
  for (auto& b : other) b = 0xF0;
  index.enter(*build_match_probe(record_of(Photo{"zzzz", other})), shared("zzzz"));
  EXPECT_LE(index.retained_bytes(), 10u);
  index.enter(*build_match_probe(record_of(Photo{"second", flipped(a, 4)})), shared("second"));
  // The first photo's probe still matches at distance 4, but its bytes are gone. The newcomer is
  // stored alone and the loss is counted.
  EXPECT_EQ(rec.stored, std::vector<std::string>{"second"});
  EXPECT_EQ(index.counters().partners_gone, 1u);

  // A probe known from an earlier scan is a partner but has nothing to store.
  Recorder rec2;
  MatchIndex known({}, rec2.put());
  // Width, height and camera stay unset here, and the match below still succeeds on the phash.
  Candidate cand;
  cand.blake3 = hash::blake3_hex(std::string_view("old"));
  cand.phash = std::string(a.begin(), a.end());
  auto kp = build_match_probe(cand);
  ASSERT_TRUE(kp);
  known.enter_known(*kp);
  known.enter(*build_match_probe(record_of(Photo{"new", flipped(a, 1)})), shared("new"));
  EXPECT_EQ(rec2.stored, std::vector<std::string>{"new"});
}

TEST(MatchIndex, ProbeNeedsDigestAndPhash) {
  scan::ScannedFile r = record_of(Photo{"x", Phash{}});
  EXPECT_TRUE(build_match_probe(r));
  // The length is right but 'g' is not a hex digit, so a length check alone would let this
  // through.
  r.blake3 = std::string(64, 'g');
  EXPECT_FALSE(build_match_probe(r));
  // Starts from a good record again, so that the 31-byte phash is the one thing wrong with it.
  r = record_of(Photo{"x", Phash{}});
  r.phash->pop_back();
  EXPECT_FALSE(build_match_probe(r));
}

TEST(MatchIndex, PairsLandInTheSideStoreAndReadBackVerified) {
  test::TempDir dir;
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  const auto db_path = dir / "data" / "jobs.db";
  auto writer = create_side_store(*roots, db_path, 7);
  ASSERT_TRUE(writer);
  Phash a{};
  a[5] = 0x5A;
  {
    // The inner scope ends the index before the writer is dropped, and both are gone by the time
    // the store is opened for reading.
    MatchIndex index({}, writer);
    index.enter(*build_match_probe(record_of(Photo{"photo one", a})), shared("photo one"));
    // Flipping five bits turns byte 0 into 0x1F and leaves byte 5 alone, so the two photos are at
    // distance 5 and both get stored.
    index.enter(*build_match_probe(record_of(Photo{"photo one, re-saved", flipped(a, 5)})), shared("photo one, re-saved"));
  }
  writer.reset();
  auto store = open_side_store(side_folder(db_path), 7);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 2u);
  for (std::string_view s : {"photo one", "photo one, re-saved"}) {
    auto got = side_store_get(*store, hash::blake3_hex(s));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), s);
  }
}

}  // namespace
}  // namespace pm::sidestore
