// The library plan of a scanned tree, end to end through pm-host: it scans
// and compares a generated tree of dated photos, then its organize_plan
// places them in event, month, collection and undated folders and long
// albums. Planning again agrees with the first plan, the stored plan reads
// back as built, and a file the library already holds keeps its path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A small picture of its own, so no two files are copies of each other,
// with a camera's EXIF date when given one.
std::string photo(std::uint32_t seed, const char* exif_date) {
  auto jpeg = image::encode_jpeg(test::photo_like(48, 32, seed), 80);
  EXPECT_TRUE(jpeg) << jpeg.error();
  if (!jpeg) return {};
  const std::string bytes(jpeg->begin(), jpeg->end());
  if (!exif_date) return bytes;
  // A make and an exposure: without them a file reads as a scan, whose
  // EXIF date is not the capture's.
  test::TiffBuilder t;
  t.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  t.rational(test::Ifd::exif, 0x829A, {{1, 125}});
  t.ascii(test::Ifd::exif, 0x9003, exif_date);
  return bytes.substr(0, 2) + test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + t.build()) + bytes.substr(2);
}

Lines rows(db::JobDatabase& db, const std::string& sql) {
  Lines out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(r.handle()); ++i)
      line += (i ? "|" : "") + (r.is_null(i) ? std::string("-") : std::string(r.text(i)));
    out.push_back(line);
  }));
  return out;
}

// Each planned file as "source path > dest|kind|event key".
Lines placed(db::JobDatabase& db) {
  return rows(db,
              "SELECT f.rel_path || ' > ' || o.dest, o.kind, e.key FROM organize_files o JOIN files f ON f.id=o.file_id "
              "LEFT JOIN organize_events e ON e.id=o.event_id ORDER BY f.rel_path");
}

TEST(OrganizeHost, PlansAScannedTreeAndAgreesWithItself) {
  test::TempDir dir;
  const auto src = dir / "src";
  const struct {
    const char* rel;
    const char* date;
  } tree[] = {
      {"Paris/IMG_0001.jpg", "2019:07:04 10:00:00"},
      {"Paris/IMG_0002.jpg", "2019:07:05 10:00:00"},
      {"Party/a.jpg", "2019:12:31 22:00:00"},
      {"Party/b.jpg", "2020:01:01 01:00:00"},
      {"Just under/x1.jpg", "2018:01:01 00:00:00"},
      {"Just under/x2.jpg", "2018:03:02 23:59:59"},
      {"Long/y1.jpg", "2017:01:01 00:00:00"},
      {"Long/y2.jpg", "2017:03:03 00:00:00"},
      {"0000_Scans/s.jpg", "2001:01:01 12:00:00"},
      {"Old/u.jpg", nullptr},
      {"m.jpg", "2015:03:03 12:00:00"},
      {"c1.jpg", "2016:05:05 10:00:00"},
      {"c2.jpg", "2016:05:05 10:01:00"},
      {"c3.jpg", "2016:05:05 10:02:00"},
  };
  std::uint32_t seed = 1;
  for (const auto& f : tree) dir.write(fmt::format("src/{}", f.rel), photo(seed++, f.date));
  const auto before = test::tree_state(src);

  test::TempDir home;
  test::Host host(home.path());
  ASSERT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  ASSERT_TRUE(host.wait_event("analysis-done", 600s));
  const Json built = host.call("organize_plan");
  ASSERT_TRUE(built.contains("ok")) << dump_json(built);

  auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  const auto cluster = rows(*db, "SELECT 'c:' || min(id) FROM files WHERE rel_path IN ('c1.jpg', 'c2.jpg', 'c3.jpg')");
  ASSERT_EQ(cluster.size(), 1u);
  EXPECT_EQ(placed(*db), (Lines{
                             "0000_Scans/s.jpg > _Collections/Scans/s.jpg|collection|-",
                             "Just under/x1.jpg > 2018/2018-01-01 Just under/x1.jpg|event|n:2018:just under",
                             "Just under/x2.jpg > 2018/2018-01-01 Just under/x2.jpg|event|n:2018:just under",
                             "Long/y1.jpg > 2017/2017-01/y1.jpg|month|-",
                             "Long/y2.jpg > 2017/2017-03/y2.jpg|month|-",
                             "Old/u.jpg > _NoDate/src/Old/u.jpg|undated|-",
                             "Paris/IMG_0001.jpg > 2019/2019-07-04 Paris/IMG_0001.jpg|event|n:2019:paris",
                             "Paris/IMG_0002.jpg > 2019/2019-07-04 Paris/IMG_0002.jpg|event|n:2019:paris",
                             "Party/a.jpg > 2019/2019-12-31 Party/a.jpg|event|n:2019:party",
                             "Party/b.jpg > 2020/2020-01-01 Party/b.jpg|event|n:2020:party",
                             "c1.jpg > 2016/2016-05/c1.jpg|month|" + cluster[0],
                             "c2.jpg > 2016/2016-05/c2.jpg|month|" + cluster[0],
                             "c3.jpg > 2016/2016-05/c3.jpg|month|" + cluster[0],
                             "m.jpg > 2015/2015-03/m.jpg|month|-",
                         }));
  // The unnamed cluster is an event without a folder; the long group an album.
  EXPECT_EQ(rows(*db, "SELECT name, coalesce(folder, '-'), source FROM organize_events WHERE key LIKE 'c:%'"),
            Lines{"|-|cluster"});
  EXPECT_EQ(rows(*db, "SELECT name, kind, count(*) FROM organize_albums GROUP BY name, kind"), Lines{"Long|long|2"});
  EXPECT_EQ(built["ok"]["files"], 14);

  // The stamp holds: the stored plan reads back as built.
  const auto stored = rows(*db, "SELECT stamp, created_at FROM organize_runs");
  EXPECT_EQ(host.call("organize_plan")["ok"], built["ok"]);
  EXPECT_EQ(rows(*db, "SELECT stamp, created_at FROM organize_runs"), stored);

  // Planning again agrees with the first run.
  const auto first = placed(*db);
  ASSERT_TRUE(db->exec("DELETE FROM organize_runs"));
  EXPECT_EQ(host.call("organize_plan")["ok"], built["ok"]);
  EXPECT_EQ(placed(*db), first);

  // A file the library holds keeps its path; the stamp sees the copy.
  ASSERT_TRUE(db->exec(
      "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) SELECT id, job_id, "
      "'2019/2019-07-04 Paris/Kept.jpg', coalesce(blake3, ''), size FROM files WHERE rel_path='Paris/IMG_0001.jpg'"));
  ASSERT_TRUE(host.call("organize_plan").contains("ok"));
  EXPECT_EQ(rows(*db, "SELECT o.dest FROM organize_files o JOIN files f ON f.id=o.file_id "
                      "WHERE f.rel_path IN ('Paris/IMG_0001.jpg', 'Paris/IMG_0002.jpg') ORDER BY f.rel_path"),
            (Lines{"2019/2019-07-04 Paris/Kept.jpg", "2019/2019-07-04 Paris/IMG_0002.jpg"}));
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(test::tree_state(src), before);
}

}  // namespace
}  // namespace pm
