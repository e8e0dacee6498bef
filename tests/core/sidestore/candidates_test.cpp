/*
 * Fills a temporary job database with file rows, most of which miss one condition for being a
 * candidate, then calls load_candidates for job 1 and looks at the handle it fills. The handle
 * pairs a candidates list with sixteen band maps, whose entries are positions in that list. A
 * second load runs after one row has been spoiled, to see the error path.
 */
#include "core/sidestore/candidates.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::sidestore {
namespace {

TEST(SideStoreCandidates, LoadsKnownPhotosIntoBands) {
  test::TempDir dir;
  auto db = db::open_job_database(dir / "jobs.db");
  ASSERT_TRUE(db) << db.error();
  test::add_source(*db, 1, 1, "/src");
  test::add_source(*db, 2, 2, "/other");
  // The 32 bytes are read as sixteen 16-bit words, low byte first, so bytes 0 and 1 make word 0,
  // and byte 31 is the high half of word 15.
  std::string phash(32, '\0');
  phash[0] = 0x34;
  phash[1] = 0x12;  // word 0 = 0x1234
  phash[31] = 0x7F;  // word 15 = 0x7F00
  const std::string hex(64, 'a');
  int n = 0;
  // The counter gives each row its own rel_path, and the job number doubles as the source id,
  // matching sources 1 and 2 above. Height is left unset on purpose of the check further down.
  auto row = [&](const char* ext, const char* kind, bool with_phash, bool with_blake3, std::int64_t job = 1) {
    test::FileRow r;
    r.job_id = job;
    r.source_id = job;
    r.ext = ext;
    r.rel_path = std::to_string(++n) + "." + ext;
    r.kind = kind;
    if (with_phash) r.phash = phash;
    if (with_blake3) r.blake3 = hex;
    r.width = 4000;
    return r;
  };
  test::add_file(*db, row("jpg", "photo", true, true));
  test::add_file(*db, row("webp", "photo", true, true));
  test::add_file(*db, row("heic", "photo", true, true));   // not a decodable extension here
  test::add_file(*db, row("mp4", "video", true, true));    // not a photo
  test::add_file(*db, row("png", "photo", false, true));   // no phash
  test::add_file(*db, row("png", "photo", true, false));   // no BLAKE3
  test::add_file(*db, row("jpg", "photo", true, true, 2));  // another job

  SideStoreHandle handle;
  auto r = load_candidates(handle, *db, 1, dir / "side");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(handle.reader);  // no stores yet
  EXPECT_EQ(handle.loaded, 2u);
  ASSERT_EQ(handle.candidates.size(), 2u);
  EXPECT_EQ(handle.candidates[0].blake3, hex);
  EXPECT_EQ(handle.candidates[0].width, 4000);
  EXPECT_FALSE(handle.candidates[0].height);
  // Both accepted rows carry the same phash, so each bucket lists positions 0 and 1, in load
  // order.
  EXPECT_EQ(handle.bands[0].at(0x1234), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(handle.bands[15].at(0x7F00), (std::vector<std::uint32_t>{0, 1}));
  // Word 7 is zero, and zero words are filed under key 0 like other values.
  EXPECT_EQ(handle.bands[7].at(0), (std::vector<std::uint32_t>{0, 1}));

  // A value of the wrong type is a database error that ends the scan.
  ASSERT_TRUE(db->exec("UPDATE files SET phash='text, not a blob' WHERE ext='webp'"));
  // A fresh handle keeps the entries of the first load out of this one.
  SideStoreHandle again;
  auto bad = load_candidates(again, *db, 1, dir / "side");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Invalid column type"), std::string::npos);
}

}  // namespace
}  // namespace pm::sidestore
