// What the scan's reading stage stores, through the headless host: photo
// metadata and fingerprints, light keys for large files with unique sizes,
// damaged photos as rows, and near copies kept in the side store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/bytes.hpp"

namespace pm {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every index file of the side stores, concatenated, and how many there are.
std::pair<std::string, int> side_indexes(const fs::path& side) {
  std::string all;
  int n = 0;
  if (fs::is_directory(side))
    for (const auto& e : fs::directory_iterator(side))
      if (e.path().string().ends_with(".idx.pm-scratch")) {
        all += read_text(e.path());
        ++n;
      }
  return {all, n};
}

using ::pm::test::filler;

std::string movie(std::size_t mdat, std::uint32_t seed) {
  const std::string ftyp = test::box("ftyp", std::string("qt  \0\0\0\0qt  ", 12));
  return ftyp + test::box("mdat", filler(mdat, seed)) + test::box("moov", test::mvhd(test::mac_time(2020, 1, 1)));
}

struct Row {
  std::optional<std::string> blake3, light_key, make, phash;
  std::optional<std::int64_t> width, decode_ok;
  std::optional<std::string> outcome;
};

std::map<std::string, Row> rows(db::JobDatabase& db) {
  std::map<std::string, Row> out;
  auto st = db.prepare(
      "SELECT f.rel_path, f.blake3, f.light_key, f.make, f.phash, f.width, f.decode_ok, "
      "(SELECT outcome FROM ledger l WHERE l.file_id=f.id) FROM files f");
  EXPECT_TRUE(st);
  while (*st->step())
    out[std::string(st->text(0))] = {st->opt_text(1),  st->opt_text(2),  st->opt_text(3), st->opt_text(4),
                                      st->opt_int64(5), st->opt_int64(6), st->opt_text(7)};
  return out;
}

std::string scan(const fs::path& home, const fs::path& src, bool add) {
  test::Host host(home);
  if (add) {
    EXPECT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
  }
  EXPECT_TRUE(host.call("start_scan").contains("ok"));
  auto done = host.wait_event("scan-done");
  EXPECT_TRUE(done);
  host.wait_event("analysis-done", std::chrono::seconds(30));
  return done ? dump_json((*done)["summary"]["complete"]) : "";
}

TEST(ScanReadsHost, PhotosVideosAndDamageEndToEnd) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  test::TiffBuilder exif;
  exif.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  const test::Bytes pixels = *image::encode_jpeg(test::photo_like(640, 480, 3), 92);
  std::string photo(pixels.begin(), pixels.end());
  photo.insert(2, test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + exif.build()));
  write(src / "photo.jpg", photo);
  // A near copy: resized and re-encoded by another tool.
  ASSERT_TRUE(test::run_tool({"convert", (src / "photo.jpg").string(), "-resize", "50%", "-quality", "70",
                              (src / "near.jpg").string()}));
  write(src / "cut.jpg", photo.substr(0, photo.size() * 2 / 3));
  const std::string lone = movie(2 << 20, 1);
  write(src / "lone.mov", lone);
  write(src / "twin_a.mp4", movie(3 << 20, 2));
  write(src / "twin_b.mp4", movie(3 << 20, 3));
  const auto before = test::tree_state(src);

  test::TempDir home;
  EXPECT_EQ(scan(home.path(), src, true), "true");
  const fs::path data = home / "DATA/net.veldane.photomarmix";
  auto db = db::open_job_database(data / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  auto r = rows(*db);
  ASSERT_EQ(r.size(), 6u);

  const auto& p = r["photo.jpg"];
  EXPECT_EQ(p.make, "Canon");
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.decode_ok, 1);
  ASSERT_TRUE(p.phash);
  EXPECT_EQ(p.phash->size(), 32u);
  EXPECT_EQ(p.blake3, hash::blake3_hex(photo));
  EXPECT_EQ(r["near.jpg"].width, 320);
  EXPECT_TRUE(r["near.jpg"].phash);

  EXPECT_EQ(r["cut.jpg"].decode_ok, 0);
  EXPECT_NE(r["cut.jpg"].outcome, "unreadable") << "a damaged photo is recorded, not refused";

  ASSERT_TRUE(r["lone.mov"].light_key);
  EXPECT_THAT(*r["lone.mov"].light_key, StartsWith("t"));
  EXPECT_FALSE(r["lone.mov"].blake3);
  for (const char* twin : {"twin_a.mp4", "twin_b.mp4"}) {
    EXPECT_EQ(r[twin].blake3, hash::blake3_hex(read_text(src / twin))) << twin;
    EXPECT_FALSE(r[twin].light_key) << twin;
  }

  // The near pair's contents were kept in the side store.
  const auto [index, stores] = side_indexes(data / "side");
  EXPECT_EQ(stores, 1);
  EXPECT_THAT(index, ::testing::HasSubstr(*p.blake3 + " "));
  EXPECT_THAT(index, ::testing::HasSubstr(*r["near.jpg"].blake3 + " "));

  // A second file of the lone movie's size: the light-keyed row is read
  // again and gets its full hash; the second scan loads the known photos
  // as candidates and opens a store of its own.
  write(src / "more/other.mov", movie(2 << 20, 9));
  EXPECT_EQ(scan(home.path(), src, false), "true");
  r = rows(*db);
  EXPECT_EQ(r["lone.mov"].blake3, hash::blake3_hex(lone));
  EXPECT_TRUE(r["more/other.mov"].blake3);
  EXPECT_EQ(side_indexes(data / "side").second, 2);

  auto after = test::tree_state(src);
  after.erase((src / "more/other.mov").string());
  after.erase((src / "more").string());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace pm
