/*
 * Checks how sidecar rows are tied to photo rows, and how album titles reach the photos, against a
 * job database filled by hand. The fixture inserts rows only, with paths that need no real files.
 * One test then runs the matcher three times over the same rows: to make the links, to show that a
 * repeat leaves the database alone, and to show that links go away with their sidecar. Each pass
 * builds on the state the one before left, so the steps can't be reordered.
 */
#include "core/takeout/matching.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/scan/settled.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::takeout {
namespace {

class MatchingTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // Stops here if the base set-up failed, so that no source is added to a database that isn't
    // ready.
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    test::add_source(db_, 1, 1, "/export");
  }
  // Adds the file row first, then sets its album in a second statement. Returns the id in `files`.
  std::int64_t photo(const std::string& album, const std::string& name) {
    test::FileRow r;
    r.rel_path = "Takeout/Google Photos/" + album + "/" + name;
    const auto id = test::add_file(db_, r);
    auto st = db_.prepare("UPDATE files SET takeout_album=?2 WHERE id=?1");
    st->bind(1, id).bind_text(2, album);
    EXPECT_TRUE(st->run());
    return id;
  }
  // Adds a file row for the JSON and a `sidecars` row pointing to it. Returns the id of the
  // `sidecars` row, not the file's, since that is what `sidecar_id` is compared with. An absent
  // title is bound as NULL.
  std::int64_t sidecar(const std::string& album_dir, const std::string& json, std::optional<std::string> title,
                       std::optional<std::string> album_title = std::nullopt) {
    test::FileRow r;
    r.rel_path = "Takeout/Google Photos/" + album_dir + "/" + json;
    r.kind = "sidecar";
    r.ext = "json";
    const auto file = test::add_file(db_, r);
    auto st = db_.prepare(
        "INSERT INTO sidecars(job_id, file_id, album_dir, json_name, title, album_title) VALUES (1,?1,?2,?3,?4,?5)");
    st->bind(1, file).bind_text(2, album_dir).bind_text(3, json).bind_opt_text(4, title).bind_opt_text(5, album_title);
    EXPECT_TRUE(st->run());
    return db_.last_insert_rowid();
  }
  // "sidecar rule album" of a file, NULL for what is missing.
  std::string link_of(std::int64_t file) {
    auto st = db_.prepare("SELECT sidecar_id, sidecar_rule, album FROM files WHERE id=?1");
    st->bind(1, file);
    EXPECT_TRUE(*st->step());
    return fmt::format("{} {} {}", st->is_null(0) ? "NULL" : std::to_string(st->int64(0)),
                       st->opt_text(1).value_or("NULL"), st->opt_text(2).value_or("NULL"));
  }
};

TEST_F(MatchingTest, LinksAlbumsAndClaimsThenChangesNothingTheSecondTime) {
  const auto json1 = sidecar("trip", "IMG_1.JPG.json", "IMG_1.JPG");  // the album folder in another case
  // Carries an album title but no photo title: it names the album for the folder's photos and is
  // linked to none of the four.
  sidecar("trip", "metadata.json", std::nullopt, "Summer trip");
  const auto img1 = photo("Trip", "IMG_1.JPG");
  const auto edited = photo("Trip", "IMG_1-edited.JPG");
  const auto lone = photo("Trip", "IMG_3.JPG");
  const auto year = photo("Photos from 2019", "IMG_9.JPG");

  auto matched = match_takeout_sidecars(db_, 1);
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(*matched, 2u);
  const struct {
    const char* name;
    std::int64_t file;
    std::string want;
  } cases[] = {
      {"its own JSON, the album's title", img1, fmt::format("{} exact Summer trip", json1)},
      {"an edited copy shares the JSON", edited, fmt::format("{} edited+exact Summer trip", json1)},
      {"no JSON, still in the album", lone, "NULL NULL Summer trip"},
      {"a year folder is no album", year, "NULL NULL NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_of(c.file), c.want);
  }
  // The JSON belongs to the original, never to the edited copy.
  auto st = db_.prepare("SELECT matched_file_id, match_rule FROM sidecars WHERE id=?1");
  st->bind(1, json1);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), img1);
  EXPECT_EQ(st->text(1), "exact");

  // Nothing changed: a second pass writes nothing (rescans rely on it).
  const auto stamp = scan::change_stamp(db_);
  // Taken after the first pass, so only writes of the second could move it.
  ASSERT_TRUE(stamp);
  auto again = match_takeout_sidecars(db_, 1);
  ASSERT_TRUE(again) << again.error();
  // Still 2 although nothing was written: the count covers matches that hold, not rows changed.
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(*scan::change_stamp(db_), *stamp);

  // The JSON gone: the links it gave are taken back.
  ASSERT_TRUE(db_.exec(fmt::format("DELETE FROM sidecars WHERE id={}", json1)));
  // Only the photo's JSON was deleted. The row for `metadata.json` is still there, so both photos
  // lose sidecar and rule but keep "Summer trip".
  ASSERT_TRUE(match_takeout_sidecars(db_, 1));
  EXPECT_EQ(link_of(img1), "NULL NULL Summer trip");
  EXPECT_EQ(link_of(edited), "NULL NULL Summer trip");
}

}  // namespace
}  // namespace pm::takeout
