// The scan's reading stage as the pipeline and the driver run it: what each
// kind of file gets (metadata and fingerprints, a light key or a full hash),
// the decode budget it shares with thumbnail renders, and the light-key
// check of same-size hashing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>

#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/scan/driver.hpp"
#include "core/scan/pipeline.hpp"
#include "core/thumbs/thumbs.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/bytes.hpp"

namespace pm::scan {
namespace {

using ::testing::StartsWith;

using ::pm::test::filler;

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string as_string(const test::Bytes& b) { return {b.begin(), b.end()}; }

// A camera JPEG: real pixels with an EXIF block naming the camera and the
// capture time.
std::string camera_jpeg(std::uint32_t seed) {
  const test::Bytes jpeg = *image::encode_jpeg(test::photo_like(320, 240, seed), 90);
  test::TiffBuilder b;
  b.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  b.ascii(test::Ifd::exif, 36867, "2021:07:04 18:30:05");
  const std::string app1 = test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + b.build());
  std::string out = as_string(jpeg);
  out.insert(2, app1);
  return out;
}

// A QuickTime movie of about `mdat` bytes whose metadata sits at its end.
std::string movie(std::size_t mdat, std::uint32_t seed) {
  const std::string ftyp = test::box("ftyp", std::string("qt  \0\0\0\0qt  ", 12));
  return ftyp + test::box("mdat", filler(mdat, seed)) + test::box("moov", test::mvhd(test::mac_time(2020, 1, 1)));
}

struct Scanned {
  Result<PipelineResult> result = fail("not run");
  std::map<std::string, ScannedFile> files;  // by rel_path
};

// One source at `root`, read through the pipeline with `counts` as the
// pre-count's size counts; records are kept instead of stored.
Scanned scan_tree(const std::filesystem::path& root, const SizeCounts& counts,
                  DecodeCheck check = DecodeCheck::always) {
  ScanToken token;
  ScanOptions options;
  options.skip_precount = true;
  options.pool_threads = 2;
  options.decode_check = check;
  const std::vector<Source> sources = {Source{1, SourceKind::folder, root, false}};
  const auto groups = build_disk_groups(sources, {});
  ScanContext ctx(token, options);
  ctx.size_counts = &counts;
  Scanned out;
  out.result = run_pipeline(ctx, PipelineInput{&groups, nullptr, nullptr}, [&](std::span<ScannedFile* const> batch) {
    for (ScannedFile* f : batch) out.files[f->rel_path] = std::move(*f);
    return Result<void>();
  });
  return out;
}

TEST(ScanReads, EachKindOfFileGetsWhatItNeeds) {
  test::TempDir dir;
  const std::string photo = camera_jpeg(1);
  const std::string lone = movie(2 << 20, 1);
  const std::string twin_a = movie(3 << 20, 2), twin_b = movie(3 << 20, 3);
  const std::string big_png = filler((2 << 20) + 5, 4);  // a decodable format: never light-keyed
  write(dir / "src/photo.jpg", photo);
  write(dir / "src/cut.jpg", photo.substr(0, photo.size() / 2));
  write(dir / "src/lone.mov", lone);
  write(dir / "src/twin_a.mp4", twin_a);
  write(dir / "src/twin_b.mp4", twin_b);
  write(dir / "src/big.png", big_png);
  const SizeCounts counts = {{lone.size(), 1}, {twin_a.size(), 2}, {big_png.size(), 1}};

  auto s = scan_tree(dir / "src", counts);
  ASSERT_TRUE(s.result) << s.result.error();
  ASSERT_EQ(s.files.size(), 6u);

  const auto& p = s.files["photo.jpg"];
  EXPECT_EQ(p.kind, FileKind::photo);
  EXPECT_EQ(p.blake3, hash::blake3_hex(photo));
  EXPECT_EQ(p.light_key, std::nullopt);
  EXPECT_EQ(p.make, "Canon");
  EXPECT_EQ(p.model, "EOS R5");
  EXPECT_EQ(p.exif_dto, "2021-07-04 18:30:05");
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(p.height, 240u);
  EXPECT_EQ(p.decode_ok, true);
  EXPECT_EQ(p.ends_with_eoi, true);
  ASSERT_TRUE(p.phash);
  EXPECT_EQ(p.phash->size(), 32u);
  EXPECT_TRUE(p.signature);
  EXPECT_TRUE(p.pixel_digest) << "a decode check was asked for";
  EXPECT_FALSE(p.verdict);

  // A damaged photo is a row like any other, its damage in the decode flags.
  const auto& cut = s.files["cut.jpg"];
  EXPECT_FALSE(cut.verdict);
  EXPECT_EQ(cut.blake3, hash::blake3_hex(photo.substr(0, photo.size() / 2)));
  EXPECT_EQ(cut.decode_ok, false) << "no end marker: damaged, even where its pixels decode";
  EXPECT_EQ(cut.ends_with_eoi, false);
  EXPECT_EQ(cut.make, "Canon") << "metadata read before the damage stays";

  const struct {
    const char* name;
    bool light;
  } sized[] = {{"lone.mov", true}, {"twin_a.mp4", false}, {"twin_b.mp4", false}, {"big.png", false}};
  for (const auto& c : sized) {
    SCOPED_TRACE(c.name);
    const auto& f = s.files[c.name];
    EXPECT_FALSE(f.verdict);
    EXPECT_EQ(f.light_key.has_value(), c.light);
    EXPECT_EQ(f.blake3.has_value(), !c.light);
  }
  EXPECT_THAT(*s.files["lone.mov"].light_key, StartsWith("t"));
  EXPECT_EQ(s.files["lone.mov"].qt_date.has_value(), true) << "the sampled tail holds the movie's metadata";
  EXPECT_EQ(s.files["twin_a.mp4"].blake3, hash::blake3_hex(twin_a));
  EXPECT_NE(s.files["twin_a.mp4"].blake3, s.files["twin_b.mp4"].blake3);
}

// Renders and the scan draw on one decode budget: while renders hold all of
// it, the scan's decodes wait.
TEST(ScanReads, DecodesWaitForTheBudgetRendersHold) {
  test::TempDir dir;
  write(dir / "src/photo.jpg", camera_jpeg(2));
  DecodeBudget& shared = shared_decode_budget();
  auto held = shared.acquire(shared.capacity());
  const SizeCounts counts;
  auto running = std::async(std::launch::async, [&] { return scan_tree(dir / "src", counts); });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the scan decoded outside the shared budget";
  held.release();
  auto s = running.get();
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_TRUE(s.files["photo.jpg"].phash);
  EXPECT_LE(shared.peak(), shared.capacity());
}

struct FileState {
  std::optional<std::string> blake3, light_key;
  std::optional<std::string> outcome, reason;
};

FileState file_state(db::JobDatabase& db, std::int64_t source_id, const std::string& rel) {
  auto st = db.prepare(
      "SELECT f.blake3, f.light_key, l.outcome, l.reason FROM files f LEFT JOIN ledger l ON l.file_id=f.id "
      "WHERE f.source_id=?1 AND f.rel_path=?2");
  EXPECT_TRUE(st);
  st->bind(1, source_id);
  st->bind_text(2, rel);
  FileState out;
  if (auto row = st->step(); row && *row)
    out = {st->opt_text(0), st->opt_text(1), st->opt_text(2), st->opt_text(3)};
  return out;
}

// A file that was light-keyed while its size looked unique is hashed after a
// later scan finds its size twice; one whose start changed since is refused.
TEST(ScanReads, LightKeyedFilesAreHashedOnceTheirSizeIsShared) {
  test::TempDir dir;
  const std::string a = movie(2 << 20, 5), c = movie(3 << 20, 6);
  write(dir / "one/a.mov", a);
  write(dir / "one/c.mov", c);
  write(dir / "two/b.mov", movie(2 << 20, 7));
  write(dir / "two/d.mov", movie(3 << 20, 8));
  auto db = db::open_job_database(dir / "job.db");
  ASSERT_TRUE(db) << db.error();
  test::add_source(*db, 1, 1, (dir / "one").string());
  test::add_source(*db, 1, 2, (dir / "two").string());
  const Source one{1, SourceKind::folder, dir / "one", false}, two{2, SourceKind::folder, dir / "two", false};

  ScanOptions options;
  ScanToken first;
  auto scanned = scan_sources(*db, 1, {one}, options, first);
  ASSERT_TRUE(scanned) << scanned.error();
  for (const char* rel : {"a.mov", "c.mov"}) {
    SCOPED_TRACE(rel);
    const auto f = file_state(*db, 1, rel);
    EXPECT_FALSE(f.blake3);
    ASSERT_TRUE(f.light_key);
    EXPECT_THAT(*f.light_key, StartsWith("t"));
  }

  // Same size, one byte of its start changed.
  std::string changed = a;
  changed[100] ^= 0x55;
  write(dir / "one/a.mov", changed);

  ScanToken second;
  scanned = scan_sources(*db, 1, {two}, options, second);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->complete);
  const auto c_row = file_state(*db, 1, "c.mov");
  EXPECT_EQ(c_row.blake3, hash::blake3_hex(c));
  EXPECT_EQ(c_row.outcome, std::nullopt);
  const auto a_row = file_state(*db, 1, "a.mov");
  EXPECT_FALSE(a_row.blake3) << "a changed file must not get the hash of its new bytes";
  EXPECT_TRUE(a_row.light_key);
  EXPECT_EQ(a_row.outcome, "unreadable");
  EXPECT_THAT(a_row.reason.value_or(""), StartsWith("read failed: "));
  EXPECT_TRUE(file_state(*db, 2, "b.mov").blake3) << "its size was known shared when it was read";
}

}  // namespace
}  // namespace pm::scan
