/*
 * Runs analyse_clusters on small hand-built clusters and checks both the outcome and the counters
 * of the work spent on it. A Scenario collects files, assets, stored digests and settings; judge
 * runs it through a fresh compare context, and each case then inspects the members, decisions,
 * merged assets and counts. Files have to be added before the asset that names them. Content
 * reaches the disk only where a case supplies it, so elsewhere an attempt to read would show up in
 * the counters.
 */
#include "core/analysis/clusters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/pixel_verdict.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed encode is recorded as a test failure and returns empty bytes, because the fatal ASSERT
// macros cannot be used in a function that returns a value.
Bytes jpeg_of(const image::Image& img, int quality = 92) {
  auto jpeg = image::encode_jpeg(img, quality);
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg ? *jpeg : Bytes{};
}

Bytes jpeg_of(std::uint32_t w, std::uint32_t h, std::uint32_t seed) { return jpeg_of(test::photo_like(w, h, seed)); }

// Other bytes, the same pixels: a comment segment right after the start
// marker.
Bytes with_comment(const Bytes& jpeg) {
  // 20 characters, so the length below is 22: a JPEG segment length includes its own two bytes but
  // not the marker. It is written high byte first, as 00 16.
  const std::string text = "re-saved by a viewer";
  // The two-byte start marker has to stay in front, so the input must hold at least two bytes.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  const std::size_t len = text.size() + 2;
  out.insert(out.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)});
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A 32-byte perceptual hash with the first `flipped` bits turned over.
std::string phash(unsigned flipped = 0) {
  std::string h(32, '\x5a');
  // Bit i lives in byte i / 8 at position i % 8: 20 flipped bits turn over bytes 0 and 1 and the
  // low half of byte 2. As the flipped bits are always the first ones, phash(5) and phash(9) are 4
  // bits apart. The count must not exceed 256.
  for (unsigned i = 0; i < flipped; ++i) h[i / 8] = static_cast<char>(h[i / 8] ^ (1 << (i % 8)));
  return h;
}

// What a case says about one file; unset fields stay unset in the media record. Designated
// initializers have to name the fields in the order declared here.
struct FileSpec {
  std::string rel;
  std::optional<Bytes> content = std::nullopt;  // written under the folder when set
  std::optional<std::uint32_t> width = std::nullopt, height = std::nullopt;
  std::string cid = "";  // BLAKE3 of the content, else one of its own
  std::optional<std::string> phash = std::nullopt;
  std::optional<std::string> exif_dto = std::nullopt;
  std::optional<std::string> make = std::nullopt;
  std::optional<std::string> payload = std::nullopt;
  std::optional<bool> decode_ok = std::nullopt;
};

// One cluster and everything it is judged against. Each asset is one
// candidate (candidate position = asset position) and, unless told, in a
// burst of its own.
struct Scenario {
  test::TempDir dir;
  MediaList files;
  AssetGrouping assets;
  std::vector<std::uint32_t> candidates, bursts;
  DigestMap digests;
  SignatureMap signatures;
  AnalysisSettings settings;
  std::vector<std::uint32_t> cluster;

  // Adds one file and returns its position, which asset() takes as a member. The bytes go to disk
  // only when content is given; otherwise the record describes a file that does not exist.
  std::uint32_t file(const FileSpec& f) {
    const auto pos = static_cast<std::uint32_t>(files.items.size());
    if (f.content) dir.write(f.rel, std::string(f.content->begin(), f.content->end()));
    Media m;
    m.id = pos + 1;
    m.root = files.texts.intern(dir.path().string());
    m.rel = files.texts.add(f.rel);
    m.entry = files.texts.add("");
    m.display = files.texts.add(dir.path().string() + "/" + f.rel);
    // Files without content all claim 1000 bytes, so size does not set them apart.
    m.size = f.content ? static_cast<std::int64_t>(f.content->size()) : 1000;
    // An explicit id wins over the hash of the content, which lets two files count as
    // byte-identical without any bytes. With neither, the path makes it unique: bb.jpg gets
    // "own:bb.jpg".
    m.blake3 = files.texts.add(!f.cid.empty() ? f.cid
                               : f.content    ? hash::blake3_hex(std::span<const std::uint8_t>(*f.content))
                                              : "own:" + f.rel);
    // Without a dot rfind gives npos, and adding 1 wraps to 0, so the whole name becomes the
    // extension.
    const std::string ext = f.rel.substr(f.rel.rfind('.') + 1);
    m.ext = files.texts.intern(ext);
    m.kind = files.texts.intern(ext == "mov" ? "video" : ext == "xmp" ? "sidecar" : "photo");
    m.width = f.width;
    m.height = f.height;
    auto opt = [&](const std::optional<std::string>& s) { return s ? OptText(files.texts.add(*s)) : OptText(); };
    m.phash = opt(f.phash);
    m.exif_dto = opt(f.exif_dto);
    m.make = opt(f.make);
    m.payload = opt(f.payload);
    m.decode_ok = f.decode_ok;
    files.items.push_back(m);
    // A placeholder that keeps this list as long as files.items; asset() writes the real position.
    assets.asset_of_file.push_back(0);
    return pos;
  }

  // An asset of these files (the first is primary), added to the cluster.
  std::uint32_t asset(std::vector<std::uint32_t> members, std::optional<std::uint32_t> burst = std::nullopt) {
    // Callers pass s.file(...) calls inside braces, which C++ evaluates from left to right, so
    // file positions follow the written order and the first one is the primary.
    const auto pos = static_cast<std::uint32_t>(assets.assets.size());
    for (std::uint32_t f : members) assets.asset_of_file[f] = pos;
    // Read before the list is moved from in the next statement; the list must not be empty.
    const std::uint32_t primary = members.front();
    assets.assets.push_back({std::move(members), primary, "", AssetKind::single});
    candidates.push_back(pos);
    // The default ids start at 1000 to stay clear of the small ones the cases pass, such as 4 and
    // 7, so an asset shares a burst only when told to.
    bursts.push_back(burst.value_or(1000 + pos));
    cluster.push_back(pos);
    return pos;
  }
  std::uint32_t primary_of(std::uint32_t a) const { return assets.assets[a].primary; }
};

struct Judged {
  ClusterOutcome out;
  Counts counts;
};

// Each call makes its own budget and context, so counts start afresh and one scenario can be
// judged twice.
Judged judge(Scenario& s) {
  DecodeBudget budget(effective_decode_budget(s.settings));
  auto ctx = new_compare_context(s.files, s.settings, budget, std::nullopt, nullptr, std::nullopt);
  const ClusterInput in{s.files, s.assets, s.candidates, s.bursts, s.digests, s.signatures, s.settings};
  Judged run;
  run.out = analyse_clusters(ctx, in, s.cluster);
  // Checked before the context is finished: analyse_clusters itself has to drop the images, bytes
  // and last decode it cached for the cluster.
  EXPECT_TRUE(ctx.images.empty() && ctx.bytes.empty() && !ctx.last_decode) << "caches left after the cluster";
  run.counts = finish_compare_context(ctx);
  // Every reservation must have been given back, also on the paths where a file is too large or
  // unreadable.
  EXPECT_EQ(budget.in_flight(), 0u);
  return run;
}

// What tile_max and mean_diff must look like: both absent, both exactly 0.0, or both present with
// a value that is not checked.
enum class Numbers { none, zero, some };

// keeper and file are file positions, while asset is an asset position. They part as soon as
// assets hold two files: the second asset is then 1, but its primary file is 2. The class is
// checked twice, on the member and on the verdict inside it.
void expect_member(const OutcomeMember& m, AnalysisClass cls, std::uint32_t keeper, std::uint32_t asset,
                   std::uint32_t file, std::optional<std::string> detail, Numbers numbers) {
  EXPECT_EQ(m.cls, cls);
  EXPECT_EQ(m.verdict.verdict, cls);
  EXPECT_EQ(m.keeper, keeper);
  EXPECT_EQ(m.verdict.asset, asset);
  EXPECT_EQ(m.verdict.file, file);
  EXPECT_EQ(m.verdict.detail, detail);
  switch (numbers) {
    case Numbers::none:
      EXPECT_FALSE(m.verdict.tile_max);
      EXPECT_FALSE(m.verdict.mean_diff);
      break;
    case Numbers::zero:
      EXPECT_EQ(m.verdict.tile_max, 0.0);
      EXPECT_EQ(m.verdict.mean_diff, 0.0);
      break;
    case Numbers::some:
      EXPECT_TRUE(m.verdict.tile_max && m.verdict.mean_diff);
      break;
  }
}

// Work that reads or decodes anything.
bool read_anything(const Counts& c) {
  // pixel_checks, digest_checks and stored_checks are left out on purpose, because answers from
  // stored data raise them without opening a file.
  return c.files_read + c.side_reads + c.decode_failed + c.too_large + c.bytes_read != 0;
}

// Reasons are compared word for word, so rewording them in the analysis means changing them here
// too.
const std::string kTwinReason = "byte-identical (BLAKE3), part of a copied asset";
std::string same_photo_reason(std::string_view detail) {
  return "same photo (" + std::string(detail) + "; same ICC profile, no embedded data lost)";
}

// Makes a digest whose content is just one band value: equal sizes and bands give equal digests,
// another band gives a different picture.
PixelDigest digest_of(std::uint32_t w, std::uint32_t h, std::uint8_t band) {
  PixelDigest d;
  d.flags = 1;  // clean end
  d.color_code = 3;
  d.width = w;
  d.height = h;
  // For 64x48 this is 18432 + 1048576 = 1067008.
  d.need = 2 * w * h * 3 + (1u << 20);
  d.bands = {Digest16{band}};
  return d;
}

// A flat picture, every cell the same, so two signatures with different cell values differ
// everywhere.
ContentSignature signature_of(std::uint32_t w, std::uint32_t h, std::uint8_t cell) {
  ContentSignature s;
  s.width = w;
  s.height = h;
  s.cells.fill(cell);
  return s;
}

// build fills an empty scenario, then check sees it together with the result of judging it.
struct Case {
  const char* name;
  std::function<void(Scenario&)> build;
  std::function<void(const Scenario&, const Judged&)> check;
};

TEST(AnalyseClusters, EdgeCases) {
  const Case cases[] = {
      {"one member: nothing judged, nothing read",
       [](Scenario& s) { s.asset({s.file({.rel = "a.jpg"})}); },
       [](const Scenario&, const Judged& r) {
         EXPECT_TRUE(r.out.empty());
         EXPECT_EQ(r.counts, Counts{});
       }},

      // The keeper order ranks damaged files last, so a damaged top member
      // means every member is damaged.
      {"damaged top member: empty outcome, nothing read",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .phash = phash(), .decode_ok = false})});
         s.asset({s.file({.rel = "bb.jpg", .phash = phash(), .decode_ok = false})});
       },
       [](const Scenario&, const Judged& r) {
         EXPECT_TRUE(r.out.empty());
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"no rounds: bursts and look-alikes from the search alone",
       [](Scenario& s) {
         // With no rounds nothing is compared, so classes can come only from burst ids and
         // perceptual hashes.
         s.settings.max_rounds = 0;
         s.asset({s.file({.rel = "a.jpg", .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .phash = phash(5)})}, 7);
         s.asset({s.file({.rel = "ccc.jpg", .phash = phash(9)})}, 7);
         s.asset({s.file({.rel = "dddd.jpg"})});
       },
       [](const Scenario& s, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 3u);
         // Assets 1 and 2 share burst 7, so ccc.jpg is reported against its burst mate bb.jpg and
         // not against the top asset.
         expect_member(r.out.members[0], AnalysisClass::burst, s.primary_of(1), 2, s.primary_of(2), std::nullopt,
                       Numbers::none);
         expect_member(r.out.members[1], AnalysisClass::lookalike, s.primary_of(0), 1, s.primary_of(1),
                       "perceptual hash 5 of 256 bits apart", Numbers::none);
         // dddd.jpg has no perceptual hash, so there is no distance to name and the detail is the
         // other text.
         expect_member(r.out.members[2], AnalysisClass::lookalike, s.primary_of(0), 3, s.primary_of(3),
                       "same camera and time", Numbers::none);
         EXPECT_TRUE(r.out.decisions.empty());
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"look-alikes too far apart to be copies are not compared",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .phash = phash()})});
         // 20 bits is past the limit for a comparison, while later cases do compare files up to 6
         // bits apart.
         s.asset({s.file({.rel = "bb.jpg", .phash = phash(20)})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1, "perceptual hash 20 of 256 bits apart",
                       Numbers::none);
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"same main file, a Live Photo video the keeper lacks: look-alike",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .cid = "still"}), s.file({.rel = "a.mov", .cid = "video one"})});
         // The stills share an id but the videos do not, so merging this asset would lose "video
         // two".
         s.asset({s.file({.rel = "bb.jpg", .cid = "still"}), s.file({.rel = "bb.mov", .cid = "video two"})});
       },
       [](const Scenario& s, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         // The numbers are zero although the class is look-alike: the main files are identical,
         // and only the extra video stands in the way.
         expect_member(r.out.members[0], AnalysisClass::lookalike, s.primary_of(0), 1, s.primary_of(1),
                       std::string(kAssetHasMore), Numbers::zero);
         EXPECT_TRUE(r.out.decisions.empty());
         EXPECT_TRUE(r.out.merged.empty());
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"same main file, every other file covered: merged with its twins",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .cid = "still"}), s.file({.rel = "a.mov", .cid = "video"})});
         s.asset({s.file({.rel = "bb.jpg", .cid = "still"}), s.file({.rel = "bb.mov", .cid = "video"})});
       },
       [](const Scenario& s, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::same_photo, 0, 1, 2, "byte-identical main file",
                       Numbers::zero);
         // Files 2 and 3 belong to the second asset: its still merges into file 0, and its video
         // is a duplicate of file 1, the keeper's own video.
         const std::vector<OutcomeDecision> decisions = {
             {2, db::LedgerOutcome::merged_into, 0, same_photo_reason("byte-identical main file")},
             {3, db::LedgerOutcome::duplicate_of, 1, kTwinReason}};
         EXPECT_EQ(r.out.decisions, decisions);
         // Merged entries are asset positions: this is asset 1, whose main file is 2.
         EXPECT_EQ(r.out.merged, std::vector<std::uint32_t>{1});
         EXPECT_EQ(r.counts, Counts{});
         (void)s;
       }},

      {"same pixels decoded: same photo, its sidecar a twin of the keeper's",
       [](Scenario& s) {
         const Bytes jpeg = jpeg_of(64, 48, 1);
         s.asset({s.file({.rel = "a.jpg", .content = jpeg, .phash = phash()}),
                  s.file({.rel = "a.xmp", .cid = "sidecar"})});
         // The added comment segment changes the hash but not the pixels, so equal ids cannot
         // settle this pair and both files have to be decoded.
         s.asset({s.file({.rel = "bb.jpg", .content = with_comment(jpeg), .phash = phash(2)}),
                  s.file({.rel = "bb.xmp", .cid = "sidecar"})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::same_photo, 0, 1, 2, std::nullopt, Numbers::zero);
         const std::vector<OutcomeDecision> decisions = {
             {2, db::LedgerOutcome::merged_into, 0, same_photo_reason("pixel-identical after rotation")},
             {3, db::LedgerOutcome::duplicate_of, 1, kTwinReason}};
         EXPECT_EQ(r.out.decisions, decisions);
         EXPECT_EQ(r.out.merged, std::vector<std::uint32_t>{1});
         // Only the two photos are read. The sidecars exist just as equal ids, and those are
         // enough to make one a twin of the other.
         EXPECT_EQ(r.counts.files_read, 2u);
         EXPECT_EQ(r.counts.pixel_checks, 1u);
         EXPECT_EQ(r.counts.digest_checks, 0u);
       }},

      {"equal stored digests prove the same photo without reading",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .width = 64, .height = 48, .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .width = 64, .height = 48, .phash = phash()})});
         s.digests[0] = digest_of(64, 48, 9);
         s.digests[1] = digest_of(64, 48, 9);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::same_photo, 0, 1, 1, std::nullopt, Numbers::zero);
         ASSERT_EQ(r.out.decisions.size(), 1u);
         EXPECT_EQ(r.out.decisions[0].reason, same_photo_reason("pixel-identical after rotation"));
         EXPECT_FALSE(read_anything(r.counts));
         // A match of stored digests counts as a pixel check as well as a digest check, though
         // nothing was decoded.
         EXPECT_EQ(r.counts.pixel_checks, 1u);
         EXPECT_EQ(r.counts.digest_checks, 1u);
       }},

      {"HEIC against JPEG: not compared",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .width = 200, .height = 100, .phash = phash()})});
         // Same shape at half the size, a pairing that is decoded when both files are JPEG; here
         // the formats rule it out before anything is opened.
         s.asset({s.file({.rel = "bb.heic", .width = 100, .height = 50, .phash = phash()})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1,
                       "not compared pixel by pixel (.jpg / .heic)", Numbers::none);
         EXPECT_EQ(r.counts, Counts{});
       }},

      // The keeper carries embedded data, which ranks it above the larger
      // candidate; the files do not exist, so any read would show.
      {"larger candidate: different size, nothing read",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .width = 2000, .height = 1500, .phash = phash(), .payload = "mpf"})});
         s.asset({s.file({.rel = "bb.jpg", .width = 4000, .height = 3000, .phash = phash()})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         // The candidate's size comes first in the text, then the keeper's.
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1,
                       "different size (4000x3000 vs 2000x1500)", Numbers::none);
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"smaller candidate of another shape: different size, nothing read",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .width = 2000, .height = 1500, .phash = phash()})});
         // A copy 1000 wide of a 2000x1500 picture would be 750 high; 700 breaks the shape, so it
         // is ruled out from the stored sizes.
         s.asset({s.file({.rel = "bb.jpg", .width = 1000, .height = 700, .phash = phash()})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1,
                       "different size (1000x700 vs 2000x1500)", Numbers::none);
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"smaller candidate of the same shape: a smaller copy from decoded pixels",
       [](Scenario& s) {
         const image::Image big = test::photo_like(2000, 1500, 3);
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(big, 95), .width = 2000, .height = 1500,
                          .phash = phash()})});
         // Shrunk from the same picture and encoded on its own, so the pixels come close to the
         // keeper's without being equal; the check therefore asks only that numbers exist.
         s.asset({s.file({.rel = "bb.jpg", .content = jpeg_of(area_resize(big, 1000, 750), 95), .width = 1000,
                          .height = 750, .phash = phash()})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::smaller_copy, 0, 1, 1, "1000x750 copy of 2000x1500",
                       Numbers::some);
         // A smaller copy is reported but not merged, so it leaves no decision.
         EXPECT_TRUE(r.out.decisions.empty());
         EXPECT_EQ(r.counts.files_read, 2u);
         EXPECT_EQ(r.counts.pixel_checks, 1u);
       }},

      {"burst shots a second apart: burst without reading",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .phash = phash(), .exif_dto = "2024-05-01 10:00:00", .make = "Cam"})}, 4);
         // A shared burst and capture times one second apart settle this pair. The next case
         // leaves the times out and has to decode.
         s.asset({s.file({.rel = "bb.jpg", .phash = phash(1), .exif_dto = "2024-05-01 10:00:01", .make = "Cam"})},
                 4);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::burst, 0, 1, 1, std::nullopt, Numbers::none);
         EXPECT_EQ(r.counts, Counts{});
       }},

      {"burst judged from pixels keeps the numbers of its round",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .phash = phash()})}, 4);
         // The perceptual hash is set by hand, not computed from the picture, so two different
         // pictures still pass as close enough to compare.
         s.asset({s.file({.rel = "bb.jpg", .content = jpeg_of(64, 48, 2), .phash = phash(1)})}, 4);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::burst, 0, 1, 1, std::nullopt, Numbers::some);
         EXPECT_EQ(r.counts.files_read, 2u);
       }},

      {"keeper over the memory budget: look-alike naming the kept file",
       [](Scenario& s) {
         // 64x48 pixels at three bytes each take 9216 bytes, more than this budget allows.
         s.settings.decode_budget = 4096;
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .content = jpeg_of(64, 48, 2), .phash = phash(1)})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1,
                       "kept file: too large to compare within the memory budget", Numbers::none);
         // Only the keeper is counted. The candidate is just as large, but without a keeper to
         // compare it with it is not tried.
         EXPECT_EQ(r.counts.too_large, 1u);
         EXPECT_EQ(r.counts.pixel_checks, 0u);
       }},

      {"candidate that cannot be read: its failure is the detail",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .phash = phash()})}, 4);
         // No content, so the file is missing from the disk and reading it fails.
         s.asset({s.file({.rel = "bb.jpg", .phash = phash(1)})}, 4);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         // The failure does not change the class: both assets share burst 4, so the candidate
         // stays a burst and the detail tells why it has no numbers.
         expect_member(r.out.members[0], AnalysisClass::burst, 0, 1, 1, "could not read the file", Numbers::none);
         EXPECT_EQ(r.counts.decode_failed, 1u);
         // The missing file counts under decode_failed and not here.
         EXPECT_EQ(r.counts.files_read, 1u);
       }},

      // a, bb and ccc look alike; ccc is bb with other bytes. Round one
      // (keeper a) leaves both open, round two (keeper bb) settles ccc.
      {"settled in round two: present once, as the copy of that round's keeper",
       [](Scenario& s) {
         const Bytes b = jpeg_of(64, 48, 2);
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .content = b, .phash = phash(3)})});
         s.asset({s.file({.rel = "ccc.jpg", .content = with_comment(b), .phash = phash(6)})});
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 2u);
         expect_member(r.out.members[0], AnalysisClass::same_photo, 1, 2, 2, std::nullopt, Numbers::zero);
         const auto& b = r.out.members[1];
         EXPECT_EQ(b.cls, AnalysisClass::lookalike);
         // bb.jpg leads round two, yet it is still reported against file 0, the keeper of round
         // one.
         EXPECT_EQ(b.keeper, 0u);
         EXPECT_EQ(b.verdict.asset, 1u);
         ASSERT_TRUE(b.verdict.detail);
         EXPECT_TRUE(b.verdict.detail->starts_with("edited or different (largest tile difference "))
             << *b.verdict.detail;
         EXPECT_TRUE(b.verdict.tile_max && b.verdict.mean_diff);  // the remembered verdict of round one
         const std::vector<OutcomeDecision> decisions = {
             {2, db::LedgerOutcome::merged_into, 1, same_photo_reason("pixel-identical after rotation")}};
         EXPECT_EQ(r.out.decisions, decisions);
         EXPECT_EQ(r.out.merged, std::vector<std::uint32_t>{2});
         // a with bb and a with ccc in round one, then bb with ccc in round two.
         EXPECT_EQ(r.counts.pixel_checks, 3u);
         EXPECT_EQ(r.counts.files_read, 3u);  // each file once: the cache keeps the open ones
       }},

      {"stored look-alike estimate accepted: nothing read",
       [](Scenario& s) {
         s.asset({s.file({.rel = "a.jpg", .width = 64, .height = 48, .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .width = 64, .height = 48, .phash = phash()})});
         // The digests must differ, or the pair would be proven the same photo before the
         // signatures are looked at.
         s.digests[0] = digest_of(64, 48, 1);
         s.digests[1] = digest_of(64, 48, 2);
         s.signatures[0] = signature_of(64, 48, 0);
         s.signatures[1] = signature_of(64, 48, 200);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         expect_member(r.out.members[0], AnalysisClass::lookalike, 0, 1, 1,
                       "edited or different (largest tile difference 255.0) (estimated from the scan)",
                       Numbers::some);
         EXPECT_FALSE(read_anything(r.counts));
         EXPECT_EQ(r.counts.pixel_checks, 1u);
         EXPECT_EQ(r.counts.stored_checks, 1u);
         EXPECT_EQ(r.counts.stored_declined, 0u);
       }},

      {"stored look-alike estimate declined: decoded and compared",
       [](Scenario& s) {
         // Lists the classes for which a stored estimate may stand. Look-alike is not among them,
         // so the estimate is declined and the files have to be decoded; that is why this case
         // supplies real content.
         s.settings.stored_verdicts = {AnalysisClass::burst};
         s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .width = 64, .height = 48,
                          .phash = phash()})});
         s.asset({s.file({.rel = "bb.jpg", .content = jpeg_of(64, 48, 2), .width = 64, .height = 48,
                          .phash = phash()})});
         s.digests[0] = digest_of(64, 48, 1);
         s.digests[1] = digest_of(64, 48, 2);
         s.signatures[0] = signature_of(64, 48, 0);
         s.signatures[1] = signature_of(64, 48, 200);
       },
       [](const Scenario&, const Judged& r) {
         ASSERT_EQ(r.out.members.size(), 1u);
         const auto& m = r.out.members[0];
         EXPECT_EQ(m.cls, AnalysisClass::lookalike);
         ASSERT_TRUE(m.verdict.detail);
         // The exact difference depends on the decoded pixels, so only the start of the text is
         // fixed. The missing suffix shows that the verdict is not the estimate.
         EXPECT_TRUE(m.verdict.detail->starts_with("edited or different (largest tile difference "));
         EXPECT_FALSE(m.verdict.detail->ends_with("(estimated from the scan)"));
         EXPECT_EQ(r.counts.stored_declined, 1u);
         EXPECT_EQ(r.counts.stored_checks, 0u);
         EXPECT_EQ(r.counts.pixel_checks, 1u);
         EXPECT_EQ(r.counts.files_read, 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.build(s);
    const Judged r = judge(s);
    // An ASSERT that fails in a check leaves only that lambda, so the tally below and the
    // remaining cases still run.
    c.check(s, r);
    // Every member but the top one is placed exactly once.
    if (!r.out.empty()) {
      // Counts how often each asset appears. For three assets two must be seen exactly once; one
      // listed twice or left out lowers the count. Empty outcomes are skipped, since a cluster of
      // damaged files places nobody.
      std::vector<int> seen(s.assets.assets.size());
      for (const auto& m : r.out.members) ++seen[m.verdict.asset];
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(s.cluster.size()) - 1);
    }
  }
}

TEST(AnalyseClusters, SameInputSameOutcome) {
  Scenario s;
  const Bytes b = jpeg_of(64, 48, 2);
  // One cluster mixes the paths: a burst pair (a, dddd), a pair with equal pixels (bb, ccc) and a
  // HEIC file 40 bits away.
  s.asset({s.file({.rel = "a.jpg", .content = jpeg_of(64, 48, 1), .phash = phash()})}, 4);
  s.asset({s.file({.rel = "bb.jpg", .content = b, .phash = phash(3)})});
  s.asset({s.file({.rel = "ccc.jpg", .content = with_comment(b), .phash = phash(6)})});
  s.asset({s.file({.rel = "dddd.jpg", .content = jpeg_of(64, 48, 4), .phash = phash(7)})}, 4);
  s.asset({s.file({.rel = "eeeee.heic", .phash = phash(40)})});
  // Listed out of rank order: the ranking, not the list, decides.
  std::reverse(s.cluster.begin(), s.cluster.end());
  // Both runs use the same scenario, so the second would also differ if the first had changed it.
  const Judged first = judge(s);
  const Judged second = judge(s);
  EXPECT_EQ(first.out, second.out);
  // Equal counts show that the second run did the same work again and took nothing over from the
  // first.
  EXPECT_EQ(first.counts, second.counts);
  // Five assets less the top one; without this check two empty outcomes would pass as equal.
  EXPECT_EQ(first.out.members.size(), 4u);
}

}  // namespace
}  // namespace pm::analysis
