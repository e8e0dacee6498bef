/*
 * Writes rows into a job database, reads them back through load_analysis_input or
 * file_display_path, and compares the result with what was written. This covers which files are
 * taken, the field each column lands in, the order of the list, and how roots and display paths
 * are built. A file row names a job and a source, so the source is added first; the fixture does
 * this for job 1. A single bad value fails a whole load, so tests that provoke one give each case
 * a job of its own.
 */
#include "core/analysis/media.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;

// An object at namespace scope, because the case tables keep pointers from its c_str(). Several
// rows may share this digest, since the tests tell rows apart by path.
const std::string kDigest(64, 'b');

// Gives each test a database holding job 1 with source 1, whose folder is named but not created on
// disk.
class MediaTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // The base class must have set up `db_` and `dir_` before they are used below; if that failed,
    // SetUp stops here.
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    folder_ = (dir_ / "photos").string();
    test::add_source(db_, 1, 1, folder_);
  }

  // The ASSERT leaves only this function, so a caller that must not go on after an error wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  // A failed load is recorded as a test failure and gives an empty list, so callers can go on to
  // their size checks without touching a missing value.
  MediaList load(std::int64_t job = 1) {
    auto list = load_analysis_input(db_, job);
    EXPECT_TRUE(list) << list.error();
    return list ? std::move(*list) : MediaList();
  }

  // Copies the texts into strings of their own, so the result does not depend on the list staying
  // alive.
  static std::vector<std::string> rels(const MediaList& list) {
    std::vector<std::string> out;
    for (const auto& m : list.items) out.emplace_back(m.own_path());
    return out;
  }

  std::string folder_;
};

// All the rows are written first and loaded in one go, so each case is also a check that its
// neighbours do not affect it. Photos, videos and sidecars are taken; a ledger outcome of kept,
// duplicate_of or merged_into does not keep a file out, while the other four outcomes tried here
// do.
TEST_F(MediaTest, LoadsOnlyFilesTheComparisonTakes) {
  const struct {
    const char* name;
    // Applied to a row that already has a digest, so the cases for a missing one have to reset it.
    std::function<void(test::FileRow&)> row;
    const char* outcome;  // ledger outcome, nullptr for none
    // The expected value of the blake3 field. A file with only a light key carries that key there
    // behind a "u", which is no hex digit, so "u0a1b" cannot be mistaken for a digest.
    const char* content_id;  // nullptr: not loaded
  } cases[] = {
      {"digest", [](test::FileRow&) {}, nullptr, kDigest.c_str()},
      {"light key only", [](test::FileRow& r) { r.blake3.reset(); r.light_key = "0a1b"; }, nullptr, "u0a1b"},
      {"digest wins over light key", [](test::FileRow& r) { r.light_key = "0a1b"; }, nullptr, kDigest.c_str()},
      {"neither digest nor light key", [](test::FileRow& r) { r.blake3.reset(); }, nullptr, nullptr},
      {"video", [](test::FileRow& r) { r.kind = "video"; }, nullptr, kDigest.c_str()},
      {"sidecar", [](test::FileRow& r) { r.kind = "sidecar"; r.ext = "json"; }, nullptr, kDigest.c_str()},
      {"other kind", [](test::FileRow& r) { r.kind = "other"; r.ext = "txt"; }, nullptr, nullptr},
      {"placeholder", [](test::FileRow& r) { r.is_placeholder = 1; }, nullptr, nullptr},
      {"package", [](test::FileRow& r) { r.is_package = 1; }, nullptr, nullptr},
      {"kept", [](test::FileRow&) {}, "kept", kDigest.c_str()},
      {"duplicate_of", [](test::FileRow&) {}, "duplicate_of", kDigest.c_str()},
      {"merged_into", [](test::FileRow&) {}, "merged_into", kDigest.c_str()},
      {"set_aside", [](test::FileRow&) {}, "set_aside", nullptr},
      {"unreadable", [](test::FileRow&) {}, "unreadable", nullptr},
      {"skipped_non_media", [](test::FileRow&) {}, "skipped_non_media", nullptr},
      {"skipped", [](test::FileRow&) {}, "skipped", nullptr},
      {"another job's file", [](test::FileRow& r) { r.job_id = 2; r.source_id = 2; }, nullptr, nullptr},
  };
  // Job 2 needs a source for the row of another job, which a load of job 1 must leave out.
  test::add_source(db_, 2, 2, (dir_ / "other").string());
  for (const auto& c : cases) {
    test::FileRow row;
    // The case name doubles as the path by which the row is found again, so names must be unique.
    row.rel_path = c.name;
    row.blake3 = kDigest;
    c.row(row);
    const auto id = test::add_file(db_, row);
    if (c.outcome) {
      ASSERT_NO_FATAL_FAILURE(test::add_ledger(db_, row.job_id, id, c.outcome));
    }
  }
  const MediaList list = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Media* found = nullptr;
    for (const auto& m : list.items)
      if (m.rel == c.name) found = &m;
    // For these rows absence is the whole result, and there is no record to look into.
    if (!c.content_id) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->blake3, c.content_id);
  }
}

// The values differ from column to column, so that two swapped columns show: exif_dto, for one, is
// a second later than best_date, and the file and its sidecar lie at different places.
TEST_F(MediaTest, EveryColumnReachesItsField) {
  test::FileRow json;
  json.rel_path = "Takeout/a.jpg.json";
  json.kind = "sidecar";
  json.ext = "json";
  json.blake3 = std::string(64, 'c');
  test::SidecarRow sidecar;
  // The rows depend on each other in this order: the sidecar row needs the id of the JSON file,
  // and the photo needs the id of the sidecar row.
  sidecar.file_id = test::add_file(db_, json);
  sidecar.title = "Title";
  sidecar.description = "At the lake";
  sidecar.geo_lat = 46.5;
  sidecar.geo_lon = 7.25;
  const auto sidecar_id = test::add_sidecar(db_, sidecar);

  test::FileRow r;
  r.rel_path = "Takeout/a.jpg";
  r.size = 1234;
  r.blake3 = kDigest;
  r.width = 4032;
  r.height = 3024;
  r.orientation = 6;
  r.decode_ok = 1;
  // A stored 0 has to arrive as a present false, not as an absent value.
  r.ends_with_eoi = 0;
  r.embedded_payload = "motion:mp4";
  // The length is given because the first byte is zero and would end a plain C string at once.
  r.phash = std::string("\x00\x01\x02", 3);
  r.make = "Apple";
  r.model = "iPhone 12";
  r.best_date = "2021-07-04 10:11:12";
  r.date_source = "exif_original";
  r.exif_dto = "2021-07-04 10:11:13";
  r.gps_lat = -33.75;
  r.gps_lon = 151.5;
  r.gps_alt = 12.5;
  r.burst_id = "burst-1";
  r.live_photo_id = "live-1";
  r.takeout_album = "Trip";
  r.album = "Best of";
  r.folder_name = "Lake day";
  r.collection = "Family";
  r.dev = 77;
  r.inode = 88;
  r.sidecar_id = sidecar_id;
  r.has_exif = 7;  // any integer but 0 is true
  r.camera_exposure = 0;
  r.user_comment = "Screenshot";
  r.capture_id = "cap-1";
  const auto id = test::add_file(db_, r);

  const MediaList list = load();
  // The photo comes first though it was added second: "Takeout/a.jpg" is the beginning of
  // "Takeout/a.jpg.json", and the shorter text sorts first.
  ASSERT_EQ(list.size(), 2u);
  const Media& m = list[0];
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.source_id, 1);
  EXPECT_EQ(m.source_kind, "folder");
  EXPECT_EQ(m.root, folder_);  // missing folder: not a file, the path itself
  EXPECT_EQ(m.rel, "Takeout/a.jpg");
  EXPECT_EQ(m.entry, "");
  EXPECT_EQ(m.display, folder_ + "/Takeout/a.jpg");
  EXPECT_EQ(m.size, 1234);
  EXPECT_EQ(m.blake3, kDigest);
  EXPECT_EQ(m.kind, "photo");
  EXPECT_EQ(m.ext, "jpg");
  EXPECT_EQ(m.width, 4032u);
  EXPECT_EQ(m.height, 3024u);
  EXPECT_EQ(m.orientation, 6u);
  EXPECT_EQ(m.decode_ok, true);
  EXPECT_EQ(m.ends_with_eoi, false);
  EXPECT_EQ(m.payload, OptText("motion:mp4"));
  EXPECT_EQ(m.phash, OptText(std::string_view("\x00\x01\x02", 3)));
  EXPECT_EQ(m.make, OptText("Apple"));
  EXPECT_EQ(m.model, OptText("iPhone 12"));
  EXPECT_EQ(m.best_date, OptText("2021-07-04 10:11:12"));
  EXPECT_EQ(m.date_source, OptText("exif_original"));
  EXPECT_EQ(m.exif_dto, OptText("2021-07-04 10:11:13"));
  EXPECT_EQ(m.gps, (GeoPoint{-33.75, 151.5, 12.5}));
  EXPECT_EQ(m.burst_id, OptText("burst-1"));
  EXPECT_EQ(m.live_id, OptText("live-1"));
  EXPECT_EQ(m.takeout_album, OptText("Trip"));
  EXPECT_EQ(m.album, OptText("Best of"));
  EXPECT_EQ(m.folder_name, OptText("Lake day"));
  EXPECT_EQ(m.collection, OptText("Family"));
  EXPECT_EQ(m.dev, 77);
  EXPECT_EQ(m.inode, 88);
  EXPECT_EQ(m.sc_title, OptText("Title"));
  EXPECT_EQ(m.sc_description, OptText("At the lake"));
  // The sidecar row got no altitude, so its position must come back without one and not with 0.
  EXPECT_EQ(m.sc_geo, (GeoPoint{46.5, 7.25, std::nullopt}));
  EXPECT_EQ(m.has_exif, true);
  EXPECT_EQ(m.camera_exposure, false);
  EXPECT_EQ(m.user_comment, OptText("Screenshot"));
  EXPECT_EQ(m.capture_id, OptText("cap-1"));

  // The JSON itself has no sidecar and no values: every optional is absent.
  const Media& j = list[1];
  EXPECT_EQ(j.kind, "sidecar");
  // An optional tests true when it holds a value, whatever that is, so a stored false or 0 would
  // fail here too.
  EXPECT_FALSE(j.width || j.height || j.orientation || j.decode_ok || j.ends_with_eoi || j.has_exif ||
               j.camera_exposure || j.dev || j.inode || j.gps || j.sc_geo);
  EXPECT_FALSE(j.payload || j.phash || j.make || j.model || j.best_date || j.date_source || j.exif_dto ||
               j.burst_id || j.live_id || j.takeout_album || j.album || j.folder_name || j.collection ||
               j.sc_title || j.sc_description || j.user_comment || j.capture_id);
}

// Latitude and longitude must both be there for a position; an altitude cannot stand alone and is
// dropped with it. Zero is a real coordinate and must not be read as missing.
TEST_F(MediaTest, APositionNeedsBothCoordinates) {
  const struct {
    const char* name;
    std::optional<double> lat, lon, alt;
    std::optional<GeoPoint> gps;
  } cases[] = {
      {"all three", 1.5, 2.5, 3.5, GeoPoint{1.5, 2.5, 3.5}},
      {"no altitude", 1.5, 2.5, std::nullopt, GeoPoint{1.5, 2.5, std::nullopt}},
      {"zero is a position", 0.0, 0.0, std::nullopt, GeoPoint{0, 0, std::nullopt}},
      {"latitude only, with altitude", 1.5, std::nullopt, 3.5, std::nullopt},
      {"longitude only", std::nullopt, 2.5, std::nullopt, std::nullopt},
      {"altitude only", std::nullopt, std::nullopt, 3.5, std::nullopt},
  };
  for (const auto& c : cases) {
    test::FileRow json;
    json.rel_path = std::string(c.name) + ".json";
    // Files of this kind are left out of the load, so the list holds one record per case and its
    // size can be compared with the table.
    json.kind = "other";  // not loaded itself
    test::SidecarRow sidecar;
    sidecar.file_id = test::add_file(db_, json);
    sidecar.geo_lat = c.lat;
    sidecar.geo_lon = c.lon;
    sidecar.geo_alt = c.alt;
    test::FileRow r;
    r.rel_path = c.name;
    r.blake3 = kDigest;
    r.gps_lat = c.lat;
    r.gps_lon = c.lon;
    r.gps_alt = c.alt;
    // The sidecar gets the same three values as the file itself, so one expected position serves
    // for both.
    r.sidecar_id = test::add_sidecar(db_, sidecar);
    test::add_file(db_, r);
  }
  const MediaList list = load();
  // The loop below checks only the records it finds, so a file that was not loaded has to be
  // caught here.
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& m : list.items) {
      if (m.rel != c.name) continue;
      EXPECT_EQ(m.gps, c.gps);
      EXPECT_EQ(m.sc_geo, c.gps);
    }
  }
}

TEST_F(MediaTest, OrdersBySourcePathThenPathThenMemberAndBuildsDisplayAndRoot) {
  // A Takeout zip added as a source: its files are read from the folder
  // holding the zip. It sorts before the folder source ("a" < "p").
  const auto zip = dir_.write("archives/a-takeout.zip", "PK");
  // Source 2 belongs to job 1 as well. Its path under "archives" sorts before "photos" and "real",
  // so the expected order of sources is 2, 1, 3 and not that of their ids.
  test::add_source(db_, 1, 2, zip.string(), "takeout_zip");
  // A folder that exists: its own path.
  const auto real_folder = dir_ / "real";
  std::filesystem::create_directories(real_folder);
  test::add_source(db_, 1, 3, real_folder.string());

  const struct {
    std::int64_t source;
    const char* rel;
    const char* entry;
  } rows[] = {
      {1, "x/2.jpg", ""},
      {3, "b.jpg", ""},
      {2, "a-takeout.zip", "Takeout/b.jpg"},
      {1, "x/10.jpg", ""},
      {2, "a-takeout.zip", "Takeout/a.jpg"},
      {1, "x/1.jpg", ""},
  };
  // The rows go in mixed up, so the order of insertion cannot pass for the sorted one.
  for (const auto& r : rows) {
    test::FileRow f;
    f.source_id = r.source;
    f.rel_path = r.rel;
    f.zip_entry = r.entry;
    f.blake3 = kDigest;
    test::add_file(db_, f);
  }
  const MediaList list = load();
  const std::string z = zip.string();
  // Paths sort by bytes, not by number: "x/1.jpg" precedes "x/10.jpg" because "." is below "0",
  // and both precede "x/2.jpg". The display path starts with the source path, so for a zip source
  // the name of the zip appears twice before the "!".
  const std::vector<std::string> displays = {
      z + "/a-takeout.zip!Takeout/a.jpg", z + "/a-takeout.zip!Takeout/b.jpg",
      folder_ + "/x/1.jpg",               folder_ + "/x/10.jpg",
      folder_ + "/x/2.jpg",               real_folder.string() + "/b.jpg",
  };
  ASSERT_EQ(list.size(), displays.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(displays[i]);
    const Media& m = list[i];
    EXPECT_EQ(m.display, displays[i]);
    if (m.source_id == 2) {
      // The folder holding the zip, so root and `rel` joined lead to the zip file itself, while
      // the display path above starts from the source path.
      EXPECT_EQ(m.root, (dir_ / "archives").string());
      EXPECT_EQ(m.source_kind, "takeout_zip");
      EXPECT_EQ(m.rel, "a-takeout.zip");
      // Inside a zip the file's own path is that of the member; for a plain file it is `rel`.
      EXPECT_EQ(m.own_path(), m.entry);
    } else {
      EXPECT_EQ(m.root, m.source_id == 1 ? folder_ : real_folder.string());
      EXPECT_EQ(m.entry, "");
      EXPECT_EQ(m.own_path(), m.rel);
    }
  }
  // One shared root per source, not one copy per file.
  EXPECT_EQ(list[0].root.data(), list[1].root.data());
  EXPECT_EQ(list[2].root.data(), list[4].root.data());
}

TEST_F(MediaTest, NamesKeepTheirBytesAndSortByThem) {
  // E9 followed by "." is not valid UTF-8, so this name survives only if it is handled as raw
  // bytes.
  const std::string latin1 = "caf\xe9.jpg";       // not UTF-8
  const std::string utf8 = "caf\xc3\xa9.jpg";     // é
  std::int64_t latin1_id = 0;
  for (const std::string& name : {latin1, std::string("cafe.jpg"), utf8}) {
    test::FileRow f;
    f.rel_path = name;
    f.blake3 = kDigest;
    const auto id = test::add_file(db_, f);
    if (name == latin1) latin1_id = id;
  }
  const MediaList list = load();
  // After the shared "caf" the next bytes are 65, C3 and E9, which gives this order when they
  // compare as unsigned values.
  EXPECT_EQ(rels(list), (std::vector<std::string>{"cafe.jpg", utf8, latin1}));
  ASSERT_EQ(list.size(), 3u);
  // The loaded record keeps the raw byte, so its display path still matches the name as stored.
  EXPECT_EQ(list[2].display, folder_ + "/" + latin1);

  auto shown = file_display_path(db_, latin1_id);
  ASSERT_TRUE(shown) << shown.error();
  // The single path read for showing has the invalid byte replaced by EF BF BD, the encoded
  // replacement character. It can therefore differ from the `display` of the loaded record.
  EXPECT_EQ(*shown, folder_ + "/caf\xef\xbf\xbd.jpg");
}

// SQLite lets a column hold a value of another kind than the one declared, so the load checks each
// value it reads. Dimensions must fit 32 unsigned bits: 4294967295 loads, while 4294967296 and -1
// do not. A text altitude fails only beside a full position; without one it does not hinder the
// load.
TEST_F(MediaTest, AValueOfTheWrongKindFailsTheLoad) {
  const struct {
    const char* name;
    const char* update;  // applied to the job's one file
    // The index in a message is the column's place in the query of the load, so adding or moving a
    // column there shifts these numbers.
    const char* says;    // nullptr: loads
  } cases[] = {
      {"text width", "width='wide'", "Invalid column type Text at index: 10, name: width"},
      {"negative width", "width=-1", "Integer -1 out of range at index: 10, name: width"},
      {"height of 2^32", "height=4294967296", "Integer 4294967296 out of range at index: 11"},
      {"orientation of 2^32-1", "orientation=4294967295", nullptr},
      {"real orientation", "orientation=1.5", "Invalid column type Real at index: 12"},
      {"text boolean", "decode_ok='yes'", "Invalid column type Text at index: 13"},
      {"blob make", "make=x'00'", "Invalid column type Blob at index: 17"},
      {"integer album", "album=5", nullptr},  // TEXT affinity stores it as text
      {"blob best date", "best_date=x'32'", "Invalid column type Blob at index: 19"},
      {"text latitude", "gps_lat='north', gps_lon=1", "Invalid column type Text at index: 22"},
      {"text altitude with a position", "gps_lat=1, gps_lon=1, gps_alt='high'",
       "Invalid column type Text at index: 24"},
      {"text altitude without a position", "gps_alt='high'", nullptr},
      {"text inode", "inode='x'", "Invalid column type Text at index: 32"},
      {"blob phash", "phash=x'0102'", nullptr},
      {"text phash", "phash='ab'", nullptr},
      {"blob digest", "blake3=x'0102'", "Invalid column type Blob at index: 7"},
  };
  // Raised before use, so the cases take jobs 11 and up, clear of the fixture's job 1. The same
  // number serves as the source id.
  std::int64_t job = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    test::add_source(db_, job, job, (dir_ / std::to_string(job)).string());
    test::FileRow f;
    f.job_id = job;
    f.source_id = job;
    f.blake3 = kDigest;
    const auto id = test::add_file(db_, f);
    // The row is added in good order first and then altered in SQL, since the typed fields of
    // FileRow cannot hold a value of the wrong kind.
    ASSERT_NO_FATAL_FAILURE(exec(fmt::format("UPDATE files SET {} WHERE id={}", c.update, id)));
    auto list = load_analysis_input(db_, job);
    if (!c.says) {
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(list->size(), 1u);
      continue;
    }
    ASSERT_FALSE(list);
    // Only a part of the message is compared, so some cases leave out the column name at its end.
    EXPECT_THAT(list.error(), HasSubstr(c.says));
  }
}

TEST_F(MediaTest, DisplayPathOfOneFile) {
  test::FileRow member;
  member.rel_path = "takeout.zip";
  member.zip_entry = "Takeout/Google Photos/a.jpg";
  const auto member_id = test::add_file(db_, member);
  test::FileRow plain;
  // Comes out as "x/b.jpg" below the source path, so the display path is built from components and
  // not by joining the stored text.
  plain.rel_path = "./x//b.jpg";  // empty and "." pieces are not components
  const auto plain_id = test::add_file(db_, plain);

  auto shown = file_display_path(db_, member_id);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, folder_ + "/takeout.zip!Takeout/Google Photos/a.jpg");
  shown = file_display_path(db_, plain_id);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, folder_ + "/x/b.jpg");

  // Only two rows exist, so this id matches none, and the error of the query is passed on.
  auto missing = file_display_path(db_, plain_id + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

// Links are followed to decide whether the source is a file, but the parent is taken from the path
// as given. A link to a zip therefore has the folder of the link as its root, not the folder of
// the zip it points to. A path that does not exist is kept as it is.
TEST_F(MediaTest, RootOfASourceIsItsPathUnlessThatIsAFile) {
  const auto zip = dir_.write("in/t.zip", "PK");
  std::filesystem::create_directories(dir_ / "links");
  // The target comes first and the link to be made second.
  std::filesystem::create_symlink(zip, dir_ / "links/zip-link");
  std::filesystem::create_symlink(dir_ / "in", dir_ / "links/folder-link");
  const struct {
    const char* name;
    std::filesystem::path source;
    std::filesystem::path root;
  } cases[] = {
      {"folder", dir_ / "in", dir_ / "in"},
      {"missing path", dir_ / "gone", dir_ / "gone"},
      {"zip file", zip, dir_ / "in"},
      {"link to a zip file", dir_ / "links/zip-link", dir_ / "links"},
      {"link to a folder", dir_ / "links/folder-link", dir_ / "links/folder-link"},
  };
  std::int64_t job = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    test::add_source(db_, job, job, c.source.string());
    test::FileRow f;
    f.job_id = job;
    f.source_id = job;
    f.blake3 = kDigest;
    test::add_file(db_, f);
    const MediaList list = load(job);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].root, c.root.string());
    // The display path starts from the source path even where the root is its parent folder.
    // "a.jpg" is the path a FileRow has when none is set.
    EXPECT_EQ(list[0].display, c.source.string() + "/a.jpg");
  }
}

}  // namespace
}  // namespace pm::analysis
