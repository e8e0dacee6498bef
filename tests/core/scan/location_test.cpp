/*
 * Checks how a stored file row becomes a location on disk with a content id. Relative paths are
 * first joined to a base as plain text, then rows in a temporary job database are loaded by id. A
 * row that is absent or has no key gives a success without a location, while a value that does not
 * fit gives an error.
 */
#include "core/scan/location.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::files {
namespace {

TEST(JoinSourcePath, SegmentsAreNamesOnly) {
  const struct {
    const char* rel;
    const char* want;
  } cases[] = {
      {"a/b.jpg", "/base/a/b.jpg"},     {"./a//b.jpg", "/base/a/b.jpg"}, {"", "/base"},
      {"/abs/x.jpg", "/base/abs/x.jpg"}, {"a/./b/", "/base/a/b"},
  };
  // A leading slash does not replace the base, as the path operator / would do; empty and "."
  // segments drop out.
  for (const auto& c : cases) EXPECT_EQ(join_source_path("/base", c.rel), std::filesystem::path(c.want)) << c.rel;
}

TEST(FileLocation, RowsToSources) {
  test::TempDir dir;
  auto opened = db::open_job_database(dir / "jobs.db");
  ASSERT_TRUE(opened) << opened.error();
  db::JobDatabase& db = *opened;
  const auto zip = dir.write("exports/takeout-1.zip", "zip bytes");
  test::add_source(db, 1, 1, (dir / "photos").string());  // a folder that no longer exists
  test::add_source(db, 1, 2, zip.string());                  // a Takeout zip source
  auto add = [&](std::int64_t source, std::string rel, std::string entry, std::optional<std::string> b3,
                 std::optional<std::string> light, std::string ext, std::optional<std::int64_t> orientation) {
    test::FileRow r;
    r.source_id = source;
    r.rel_path = std::move(rel);
    r.zip_entry = std::move(entry);
    r.blake3 = std::move(b3);
    r.light_key = std::move(light);
    r.ext = std::move(ext);
    r.orientation = orientation;
    r.size = 1234;
    return test::add_file(db, r);
  };
  const std::string b3(64, 'b'), light = "h" + std::string(64, 'c');
  const auto plain = add(1, "Trip/IMG_1.JPG", "", b3, std::nullopt, "JPG", 6);
  // For a zip source the relative path is the name of the zip itself, and the path inside it goes
  // in the entry.
  const auto member = add(2, "takeout-1.zip", "Takeout/Google Photos/x.jpg", std::nullopt, light, "jpg", std::nullopt);
  const auto unkeyed = add(1, "bad.jpg", "", std::nullopt, std::nullopt, "jpg", std::nullopt);
  const auto odd = add(1, "odd.Ä", "", b3, std::nullopt, "Ä", 4'294'967'296);

  auto p = load_file_location(db, plain);
  ASSERT_TRUE(p && *p) << (p ? "none" : p.error());
  EXPECT_EQ((*p)->cid, b3);
  EXPECT_EQ((*p)->source_path, dir / "photos" / "Trip" / "IMG_1.JPG");  // root gone: the root is the base
  EXPECT_EQ((*p)->ext, "jpg");
  EXPECT_EQ((*p)->orientation, 6u);
  EXPECT_EQ((*p)->size, 1234u);
  EXPECT_EQ((*p)->file_id, plain);

  auto m = load_file_location(db, member);
  ASSERT_TRUE(m && *m);
  // Without a BLAKE3 the id is "u" followed by the light key; a row with neither, like the next
  // one, has no id and so no location.
  EXPECT_EQ((*m)->cid, "u" + light);
  EXPECT_EQ((*m)->source_path, zip);  // the zip's folder joined with its name
  EXPECT_EQ((*m)->zip_entry, "Takeout/Google Photos/x.jpg");
  EXPECT_FALSE((*m)->orientation);

  auto u = load_file_location(db, unkeyed);
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  auto missing = load_file_location(db, 999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The value is 2^32, which would become 0 if cut to 32 bits, so the whole result has to fail.
  EXPECT_FALSE(load_file_location(db, odd));  // orientation beyond 32 bits
}

}  // namespace
}  // namespace pm::files
