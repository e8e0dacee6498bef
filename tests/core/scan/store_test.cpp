/*
 * Checks how a batch of scanned records becomes rows in files, ledger and sidecars. A record whose
 * source, path and zip member are already stored replaces that row under a new id, and what hung
 * on the old row goes with it. A batch is written in chunks of kStoreChunk records, each committed
 * or rolled back as a whole, and is empty after a successful store. The tests look at this through
 * counting queries, through rows rendered as quoted text, and through full dumps of two databases
 * filled by the grouped and the record-by-record way.
 */
#include "core/scan/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string_view>

#include "core/db/accessors.hpp"
#include "core/scan/settled.hpp"

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// Every stored column of a `files` row but its id, as one text.
constexpr std::string_view kRowText =
    "SELECT quote(job_id)||'|'||quote(source_id)||'|'||quote(rel_path)||'|'||quote(zip_entry)||'|'||quote(size)"
    "||'|'||quote(mtime)||'|'||quote(blake3)||'|'||quote(kind)||'|'||quote(ext)||'|'||quote(exif_dto)"
    "||'|'||quote(exif_digitized)||'|'||quote(exif_tz_min)||'|'||quote(qt_date)||'|'||quote(qt_tz_min)"
    "||'|'||quote(is_scan)||'|'||quote(make)||'|'||quote(model)||'|'||quote(serial)||'|'||quote(gps_lat)"
    "||'|'||quote(gps_lon)||'|'||quote(gps_alt)||'|'||quote(width)||'|'||quote(height)||'|'||quote(orientation)"
    "||'|'||quote(burst_id)||'|'||quote(live_photo_id)||'|'||quote(decode_ok)||'|'||quote(ends_with_eoi)"
    "||'|'||quote(embedded_payload)||'|'||quote(phash)||'|'||quote(is_placeholder)||'|'||quote(is_package)"
    "||'|'||quote(takeout_album)||'|'||quote(album)||'|'||quote(folder_name)||'|'||quote(collection)"
    "||'|'||quote(error)||'|'||quote(dev)||'|'||quote(inode)||'|'||quote(has_exif)||'|'||quote(camera_exposure)"
    "||'|'||quote(user_comment)||'|'||quote(light_key)||'|'||quote(pixel_digest)||'|'||quote(signature)"
    "||'|'||quote(capture_id)";

// A photo of source 1 at `rel`.
ScannedFile photo_record(std::string rel, std::int64_t mtime, std::optional<Verdict> verdict = std::nullopt) {
  // Size and kind are the same for every record made here, so tests tell an old row from its
  // replacement by mtime.
  ScannedFile f;
  f.source_id = 1;
  f.rel_path = std::move(rel);
  f.size = 10;
  f.mtime = mtime;
  f.kind = FileKind::photo;
  f.ext = "jpg";
  f.verdict = std::move(verdict);
  return f;
}

// Only source 1 exists at the start. A test that uses source 2 has to add it first, and source 99
// stays unknown so that the foreign key refuses its records.
class StoreTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    test::add_source(db_, 1, 1, "/photos");
  }
  static ScannedFile file(std::string rel, std::int64_t mtime, std::optional<Verdict> verdict = std::nullopt) {
    return photo_record(std::move(rel), mtime, std::move(verdict));
  }
  std::int64_t count(const std::string& sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->int64(0) : -1;
  }
  std::string stamp() {
    auto s = change_stamp(db_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::string();
  }
  // The zip's own path becomes rel_path, so members share it with each other and with a plain
  // record of the zip, whose zip_entry is empty. Only zip_entry keeps these places apart.
  static ScannedFile member(std::string zip, std::string entry, std::int64_t mtime) {
    ScannedFile f = file(std::move(zip), mtime);
    f.zip_entry = std::move(entry);
    return f;
  }
  // The mtime is fixed at 1, so `taken`, stored as photo_taken_ts, is what tells an old sidecar
  // row from a new one.
  static ScannedFile json(std::string rel, std::int64_t taken) {
    ScannedFile f = file(std::move(rel), 1);
    f.kind = FileKind::sidecar;
    f.ext = "json";
    f.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", taken, std::nullopt, std::nullopt, std::nullopt};
    return f;
  }
};

// Each case stores `first`, lets `between` hang rows on what was stored, then
// stores `second`, and checks the rows. The place of a row is its source,
// path and zip member: only a record of the same place replaces it.
TEST_F(StoreTest, EachPlaceKeepsOneRowAndItsOwnOutcomeAndSidecar) {
  const Verdict unreadable{Outcome::unreadable, "read failed: EIO"};
  const Verdict skipped{Outcome::skipped_non_media, "not a photo or video"};
  const struct Case {
    const char* name;
    std::vector<ScannedFile> first;
    // May be null. The loop tests it before the call, because calling an empty std::function
    // throws.
    std::function<void(db::JobDatabase&)> between;
    std::vector<ScannedFile> second;
    std::vector<std::pair<std::string, std::int64_t>> expect;  // query, value
  } cases[] = {
      {"a new row with a verdict has its outcome", {}, nullptr, {file("a.jpg", 1, unreadable)},
       {{"SELECT count(*) FROM files", 1},
        {"SELECT count(*) FROM ledger l JOIN files f ON f.id=l.file_id WHERE l.outcome='unreadable' "
         "AND l.reason='read failed: EIO' AND l.target_file_id IS NULL AND l.target_path IS NULL",
         1}}},
      {"a new row without a verdict has none", {}, nullptr, {file("a.jpg", 1)},
       {{"SELECT count(*) FROM files", 1}, {"SELECT count(*) FROM ledger", 0}}},
      {"a replaced row's outcome gives way to the new verdict", {file("a.jpg", 1, unreadable)}, nullptr,
       {file("a.jpg", 2, skipped)},
       {{"SELECT count(*) FROM files", 1},
        {"SELECT count(*) FROM ledger l JOIN files f ON f.id=l.file_id WHERE f.mtime=2 AND "
         "l.outcome='skipped_non_media'",
         1},
        {"SELECT count(*) FROM ledger", 1}}},
      {"a replaced row loses its library copy",
       {file("a.jpg", 1)},
       [](db::JobDatabase& db) {
         // Only the one record from `first` is stored at this point, so the query needs no WHERE
         // to find the id the library copy hangs on.
         auto id = db.prepare("SELECT id FROM files");
         ASSERT_TRUE(id && *id->step());
         ASSERT_TRUE(db::insert_library_file(db, 1, id->int64(0), "2020/a.jpg", "x", 10));
       },
       {file("a.jpg", 2)},
       {{"SELECT count(*) FROM library_files", 0}, {"SELECT mtime FROM files", 2}}},
      {"a JSON file has its sidecar row on the new id", {json("a.jpg.json", 1)}, nullptr,
       {json("a.jpg.json", 2)},
       {{"SELECT count(*) FROM sidecars s JOIN files f ON f.id=s.file_id AND f.kind='sidecar'", 1},
        {"SELECT photo_taken_ts FROM sidecars", 2}}},
      {"a file that became a plain file loses its sidecar row", {json("a.jpg.json", 1)}, nullptr,
       {file("a.jpg.json", 2)},
       {{"SELECT count(*) FROM sidecars", 0}, {"SELECT count(*) FROM files", 1}}},
      {"other members of one zip and other sources are other places",
       {member("t.zip", "a.jpg", 1), member("t.zip", "b.jpg", 1), file("t.zip", 1)},
       [](db::JobDatabase& db) { test::add_source(db, 1, 2, "/more"); },
       {member("t.zip", "c.jpg", 2), [] {
          // Same path as the stored t.zip but in source 2, which `between` has added by now. The
          // three rows stored first keep mtime 1, and c.jpg and this record come on top, which
          // makes 5 rows in all.
          ScannedFile f = file("t.zip", 2);
          f.source_id = 2;
          return f;
        }()},
       {{"SELECT count(*) FROM files", 5}, {"SELECT count(*) FROM files WHERE mtime=1", 3}}},
      {"a place stored twice in one batch keeps the later record", {}, nullptr,
       {file("a.jpg", 1, unreadable), file("a.jpg", 2)},
       {{"SELECT count(*) FROM files", 1}, {"SELECT mtime FROM files", 2}, {"SELECT count(*) FROM ledger", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's database, so each one empties it first. The tables that hold
    // file ids are cleared before files itself.
    ASSERT_TRUE(db_.exec("DELETE FROM library_files; DELETE FROM ledger; DELETE FROM sidecars; DELETE FROM files"));
    // A successful store empties the vector it is given, and the case is const, so both stores
    // work on copies.
    auto first = c.first;
    ASSERT_TRUE(store_scanned_files(db_, 1, first));
    if (c.between) {
      ASSERT_NO_FATAL_FAILURE(c.between(db_));
    }
    // Taken after `between`, so that a move of the stamp can only come from the second store.
    const std::string before = stamp();
    auto second = c.second;
    auto stored = store_scanned_files(db_, 1, second);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(second.empty());
    for (const auto& [sql, value] : c.expect) EXPECT_EQ(count(sql), value) << sql;
    // The change stamp moved, and nothing points at a row that is gone.
    EXPECT_NE(stamp(), before);
    EXPECT_EQ(count("SELECT count(*) FROM ledger l LEFT JOIN files f ON f.id=l.file_id WHERE f.id IS NULL"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sidecars s LEFT JOIN files f ON f.id=s.file_id WHERE f.id IS NULL"), 0);
  }
}

// quote() shows the type along with the value: text comes in quotes, blobs as X'..', numbers bare
// and missing values as NULL. A value stored under another type or in its neighbour's column
// therefore changes the expected text.
TEST_F(StoreTest, EveryColumnIsStoredAsTheRecordHoldsIt) {
  ScannedFile f = file("d/IMG_1.HEIC", 1'600'000'000);
  f.zip_entry = "m/IMG_1.HEIC";
  // 2^40 is 1099511627776, which does not fit in 32 bits, so a size narrowed on its way to the row
  // would show.
  f.size = 1ull << 40;
  f.blake3 = "b3";
  f.exif_dto = "2020:01:02 03:04:05";
  f.exif_digitized = "2020:01:02 03:04:06";
  f.exif_tz_min = -300;
  f.qt_date = "2020-01-02T08:04:05Z";
  f.qt_tz_min = 60;
  f.is_scan = true;
  f.make = "Maker";
  f.model = "Model";
  f.serial = "S1";
  // One position fills three columns. All three numbers are exact in binary, so they print just as
  // they are written here.
  f.gps = GeoPosition{48.5, -2.25, 30.5};
  f.width = 4032;
  f.height = 3024;
  f.orientation = 6;
  f.burst_id = "burst";
  f.live_photo_id = "live";
  f.decode_ok = true;
  f.ends_with_eoi = false;
  f.embedded_payload = "mp4";
  f.phash = Bytes{1, 2, 3};
  f.is_placeholder = true;
  f.is_package = true;
  f.takeout_album = "TA";
  f.album = "Al";
  f.folder_name = "d";
  f.collection = "C";
  f.error = "partly read";
  f.dev = 7;
  f.inode = 8;
  f.has_exif = true;
  f.camera_exposure = false;
  f.user_comment = "hi";
  f.light_key = "lk";
  f.pixel_digest = Bytes{4, 5};
  f.signature = Bytes{6};
  f.capture_id = "cap";
  std::vector<ScannedFile> batch{f};
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));
  auto st = db_.prepare(std::string(kRowText) + " FROM files");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0),
            "1|1|'d/IMG_1.HEIC'|'m/IMG_1.HEIC'|1099511627776|1600000000|'b3'|'photo'|'jpg'|'2020:01:02 03:04:05'"
            "|'2020:01:02 03:04:06'|-300|'2020-01-02T08:04:05Z'|60|1|'Maker'|'Model'|'S1'|48.5|-2.25|30.5|4032"
            "|3024|6|'burst'|'live'|1|0|'mp4'|X'010203'|1|1|'TA'|'Al'|'d'|'C'|'partly read'|7|8|1|0|'hi'|'lk'"
            "|X'0405'|X'06'|'cap'");

  // A record with nothing optional stores NULLs, never zeros or empty text.
  batch.push_back(file("plain.jpg", 1));
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));
  // coalesce gives NULL only if each listed column is NULL, so a single zero or empty text among
  // them fails the check. is_scan and zip_entry are the exception: unset, they are stored as 0 and
  // ''.
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path='plain.jpg' AND coalesce(blake3, exif_dto, "
                  "exif_tz_min, gps_lat, gps_alt, width, decode_ok, phash, dev, inode, has_exif, light_key, "
                  "pixel_digest, signature, capture_id) IS NULL AND is_scan=0 AND zip_entry=''"),
            1);
}

// Each optional field of a record set to a value made from `v`.
const std::vector<std::function<void(ScannedFile&, int)>>& field_setters() {
  // The order of the two gps setters matters: applied in turn to one record the second wins and
  // leaves an altitude, while the first alone gives a position whose altitude is NULL. Some flags
  // are true for odd v and others for even v, so no v sets them all alike. The zip_entry setter
  // changes the record's place, not just a value.
  static const std::vector<std::function<void(ScannedFile&, int)>> fields = {
      [](ScannedFile& f, int v) { f.blake3 = "b" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.exif_dto = "dto" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.exif_digitized = "dig" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.exif_tz_min = -v; },
      [](ScannedFile& f, int v) { f.qt_date = "qt" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.qt_tz_min = v; },
      [](ScannedFile& f, int v) { f.is_scan = v % 2 == 1; },
      [](ScannedFile& f, int v) { f.make = "make" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.model = "model" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.serial = "serial" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.gps = GeoPosition{v + 0.5, -v - 0.25, std::nullopt}; },
      [](ScannedFile& f, int v) { f.gps = GeoPosition{v + 0.5, -v - 0.25, v * 10.0}; },
      [](ScannedFile& f, int v) { f.width = static_cast<std::uint32_t>(v); },
      [](ScannedFile& f, int v) { f.height = static_cast<std::uint32_t>(v + 1); },
      [](ScannedFile& f, int v) { f.orientation = static_cast<std::uint32_t>(v % 8); },
      [](ScannedFile& f, int v) { f.burst_id = "burst" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.live_photo_id = "live" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.decode_ok = v % 2 == 0; },
      [](ScannedFile& f, int v) { f.ends_with_eoi = v % 2 == 1; },
      [](ScannedFile& f, int v) { f.embedded_payload = "payload" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.phash = Bytes{static_cast<std::uint8_t>(v), 0}; },
      [](ScannedFile& f, int v) { f.is_placeholder = v % 2 == 0; },
      [](ScannedFile& f, int v) { f.is_package = v % 2 == 1; },
      [](ScannedFile& f, int v) { f.takeout_album = "ta" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.album = "album" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.folder_name = "folder" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.collection = "coll" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.error = "error" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.dev = v; },
      [](ScannedFile& f, int v) { f.inode = v + 1; },
      [](ScannedFile& f, int v) { f.has_exif = v % 2 == 0; },
      [](ScannedFile& f, int v) { f.camera_exposure = v % 2 == 1; },
      [](ScannedFile& f, int v) { f.user_comment = "comment" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.light_key = "lk" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.pixel_digest = Bytes(3, static_cast<std::uint8_t>(v)); },
      [](ScannedFile& f, int v) { f.signature = Bytes(static_cast<std::size_t>(v % 2), 7); },  // empty is not NULL
      [](ScannedFile& f, int v) { f.capture_id = "cap" + std::to_string(v); },
      [](ScannedFile& f, int v) { f.zip_entry = "m" + std::to_string(v); },
  };
  return fields;
}

// Records follow one another through the same insert: each row must hold
// its own record's values, never one left from the record before. The same
// records stored one per call (nothing before them) give the same rows.
TEST_F(StoreTest, EachRowHoldsOnlyItsOwnRecordsValues) {
  const auto& fields = field_setters();
  std::vector<ScannedFile> records;
  int n = 0;
  // `fill` runs before n goes up, so a fill that reads n sees the number in its own record's path.
  // Each record thus gets a path of its own, and none replaces another.
  auto add = [&](auto&& fill) {
    ScannedFile f = file("r" + std::to_string(n), n);
    fill(f);
    records.push_back(std::move(f));
    ++n;
  };
  // Takes v by value, so the number is fixed when every(n) is called. Both gps setters run, which
  // leaves the position with an altitude.
  auto every = [&](int v) { return [&fields, v](ScannedFile& f) { for (const auto& set : fields) set(f, v); }; };
  // Everything set, then nothing; each field alone between two records with
  // everything set (other values), and between two with nothing.
  add(every(1));
  add([](ScannedFile&) {});
  for (const auto& set : fields) {
    // One round writes a full record, a single field, an empty record and the single field again,
    // and the next round starts with a full one. Each field thus comes once after a full record
    // and once after an empty one. The first round makes r2 to r5, with the blake3 values b2, b3,
    // none and b5.
    add(every(n));
    add([&](ScannedFile& f) { set(f, n); });
    add([](ScannedFile&) {});
    add([&](ScannedFile& f) { set(f, n); });
  }
  add(every(n));

  auto rows = [&](std::int64_t source) {
    std::map<std::string, std::string> out;
    auto st = db_.prepare(std::string(kRowText) + ", rel_path FROM files WHERE source_id=?1");
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    st->bind(1, source);
    EXPECT_TRUE(st->for_each_row([&](db::Statement& row) {
      // The source differs by design; the rest must not.
      std::string text(row.text(0));
      // Cuts the text at its second bar, which drops the job and the source: 1|2|'r1'|''|10|1|...
      // becomes |'r1'|''|10|1|... The path serves as the key, so rows of the two sources line up.
      out[std::string(row.text(1))] = text.substr(text.find('|', text.find('|') + 1));
    }));
    return out;
  };
  // With the index on BLAKE3 set aside (a first scan of many files) the
  // writer runs with other cache settings than with it in place.
  for (const bool aside : {false, true}) {
    SCOPED_TRACE(aside ? "index set aside" : "index in place");
    ASSERT_TRUE(db_.exec("DELETE FROM files"));
    // With the index in place the guard is an empty HashIndexAside, so both passes can end in the
    // same restore call.
    auto set_aside = aside ? HashIndexAside::drop(db_) : Result<HashIndexAside>(HashIndexAside());
    ASSERT_TRUE(set_aside) << set_aside.error();
    test::add_source(db_, 1, 2, "/again");
    auto together = records;
    ASSERT_TRUE(store_scanned_files(db_, 1, together));
    for (auto r : records) {
      // Under source 1 these records would replace the rows just stored. Source 2 makes them
      // places of their own, so both sets stand side by side for the comparison.
      r.source_id = 2;
      std::vector<ScannedFile> alone{std::move(r)};
      ASSERT_TRUE(store_scanned_files(db_, 1, alone));
    }
    const auto one_call = rows(1), one_each = rows(2);
    // Checked before the maps are compared, since two maps that lack the same rows would also be
    // equal.
    ASSERT_EQ(one_call.size(), records.size());
    EXPECT_EQ(one_call, one_each);
    // A record with nothing set after one with everything set stores NULLs.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path='r1' AND coalesce(blake3, make, gps_lat, gps_alt, "
                    "width, decode_ok, phash, dev, light_key, signature, capture_id) IS NULL"),
              2);
    // The connection's page cache setting is its own again.
    EXPECT_EQ(count("PRAGMA cache_size"), -262144);
    ASSERT_TRUE(set_aside->restore());
  }
}

// Every row the store leaves, in id order, as text: files with their ids,
// ledger and sidecar rows with theirs, and the change counter.
std::vector<std::string> stored_rows(db::JobDatabase& db) {
  std::vector<std::string> out;
  // The leading "SELECT " of kRowText is cut off so that the id can be put in front of the
  // columns. Ids and the change counter are part of the dump because both ways must agree on them,
  // and ORDER BY id lets two dumps be compared line by line.
  const std::string queries[] = {
      "SELECT 'file '||id||'|'||" + std::string(kRowText.substr(std::string_view("SELECT ").size())) +
          " FROM files ORDER BY id",
      "SELECT 'ledger '||quote(id)||'|'||quote(job_id)||'|'||quote(file_id)||'|'||quote(outcome)||'|'||"
      "quote(reason)||'|'||quote(target_file_id)||'|'||quote(target_path) FROM ledger ORDER BY id",
      "SELECT 'sidecar '||quote(id)||'|'||quote(job_id)||'|'||quote(file_id)||'|'||quote(album_dir)||'|'||"
      "quote(json_name)||'|'||quote(title)||'|'||quote(photo_taken_ts)||'|'||quote(geo_lat)||'|'||quote(geo_lon)"
      "||'|'||quote(geo_alt)||'|'||quote(album_title)||'|'||quote(description)||'|'||quote(matched_file_id)"
      "||'|'||quote(match_rule) FROM sidecars ORDER BY id",
      "SELECT 'changes '||n FROM change_counter",
  };
  for (const auto& sql : queries) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) continue;
    EXPECT_TRUE(st->for_each_row([&](db::Statement& row) { out.emplace_back(row.text(0)); }));
  }
  return out;
}

// Many records go into one insert while none meets a stored row; the rest
// go record by record. Both ways must leave the same rows with the same
// ids, whichever way a chunk ends up written.
TEST(StoreWays, GroupedAndOneByOneLeaveTheSameRows) {
  const auto& fields = field_setters();
  const Verdict unreadable{Outcome::unreadable, "read failed: EIO"};
  auto record = [](std::string rel, std::int64_t mtime) { return photo_record(std::move(rel), mtime); };
  auto json = [&](std::string rel, std::int64_t taken) {
    ScannedFile f = record(std::move(rel), 1);
    f.kind = FileKind::sidecar;
    f.ext = "json";
    f.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", taken, GeoPosition{1.5, 2.5, std::nullopt}, "Al", "d"};
    return f;
  };
  // Every field alone, all and none, runs of one shape longer than an insert
  // takes, verdicts and sidecars among them.
  std::vector<ScannedFile> shapes;
  // The record's index in `shapes` serves as its path, its mtime and the v handed to `fill`, so
  // the values differ from record to record. The JSON records pushed directly below use up an
  // index too.
  auto add = [&](auto&& fill) {
    ScannedFile f = record("s" + std::to_string(shapes.size()), static_cast<std::int64_t>(shapes.size()));
    fill(f, static_cast<int>(shapes.size()));
    shapes.push_back(std::move(f));
  };
  const auto every = [&](ScannedFile& f, int v) {
    for (const auto& set : fields) set(f, v);
  };
  const auto none = [](ScannedFile&, int) {};
  // Neighbours here always differ in what they set, unlike the long uniform runs that follow.
  for (const auto& set : fields) {
    add(set);
    add(every);
    add(set);
    add(none);
  }
  for (int i = 0; i < 300; ++i) add(every);
  for (int i = 0; i < 200; ++i) add(none);
  // Goes round the first three setters, blake3, exif_dto and exif_digitized, so each record sets
  // one text field and the next record a different one.
  for (int i = 0; i < 70; ++i) add([&](ScannedFile& f, int v) { fields[i % 3](f, v); });
  for (int i = 0; i < 10; ++i) {
    // Records with a verdict alternate with JSON records, so ledger and sidecar rows have to find
    // the right file ids in the middle of a batch.
    add([&](ScannedFile& f, int) { f.verdict = unreadable; });
    shapes.push_back(json("j" + std::to_string(i) + ".json", i));
  }

  std::vector<ScannedFile> two_chunks;
  // The case that stores c10005 beforehand relies on that number lying from kStoreChunk to
  // kStoreChunk + 19. With another chunk size the stored row would no longer meet the second
  // chunk, and the name there has to move along.
  for (std::size_t i = 0; i < kStoreChunk + 20; ++i) two_chunks.push_back(record("c" + std::to_string(i), 1));
  // Keeps the place but moves the mtime and adds a verdict, so a replacement shows in files and in
  // ledger alike.
  auto changed = [](ScannedFile f) {
    f.mtime += 100;
    f.verdict = Verdict{Outcome::skipped, "changed"};
    return f;
  };

  const struct Case {
    const char* name;
    std::vector<ScannedFile> before;  // stored first, one by one
    std::vector<ScannedFile> records;
    // When set, both ways must refuse the records with the same error text and still leave equal
    // rows.
    bool fails = false;
  } cases[] = {
      {"every field set or empty, in runs", {}, shapes},
      {"after rows of other places", {record("x", 1), json("y.json", 1)}, shapes},
      {"a place twice in one chunk", {}, {record("a", 1), json("b.json", 1), changed(record("a", 1)), record("c", 1)}},
      {"the chunk's first record replaces a row", {record("a", 1), record("b", 1)},
       {changed(record("a", 1)), record("n", 1), changed(record("b", 1))}},
      {"a later record replaces a row",
       {json("b.json", 1), record("z", 1)},
       {record("a", 1), json("b.json", 2), record("c", 1), changed(record("z", 1))}},
      {"the second chunk meets a stored row", {record("c10005", 0)}, two_chunks},
      {"a record the foreign key refuses", {record("a", 1)},
       {record("m", 1), [&] {
          // Source 99 is never added. The record m stands before this one in the same chunk, so
          // the dumps also show whether both ways treat the records ahead of a refused one alike.
          ScannedFile f = record("n", 1);
          f.source_id = 99;
          return f;
        }()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows[2];
    std::string errors[2];
    for (const StoreWay way : {StoreWay::grouped, StoreWay::one_by_one}) {
      const int at = way == StoreWay::grouped ? 0 : 1;
      // Each way gets a new database, so ids and the change counter start from the same point and
      // can be compared directly.
      test::TempDir dir;
      auto db = db::open_job_database(dir / "jobs.db");
      ASSERT_TRUE(db) << db.error();
      ASSERT_NO_FATAL_FAILURE(test::add_source(*db, 1, 1, "/photos"));
      auto before = c.before;
      // The earlier rows are written one by one in both runs, so a difference in the dumps can
      // only come from the store under test.
      ASSERT_TRUE(store_scanned_files(*db, 1, before, StoreWay::one_by_one));
      auto records = c.records;
      auto stored = store_scanned_files(*db, 1, records, way);
      ASSERT_EQ(!stored, c.fails) << (stored ? "" : stored.error());
      if (!stored) errors[at] = stored.error();
      // Read after a refused store as well, so what is left after a failure is compared too.
      rows[at] = stored_rows(*db);
      // No transaction left open.
      EXPECT_TRUE(db->exec("BEGIN; COMMIT;"));
    }
    // Has to be fatal, because the loop below indexes both dumps by the length of the first.
    ASSERT_EQ(rows[0].size(), rows[1].size());
    for (std::size_t i = 0; i < rows[0].size(); ++i) EXPECT_EQ(rows[0][i], rows[1][i]);
    EXPECT_EQ(errors[0], errors[1]);
  }
}

// Replacing a row also removes its verdict and sidecar. If a later record of the chunk is refused,
// all of that has to come back, so the test looks for the old id, the old ledger and sidecar rows
// and the old stamp.
TEST_F(StoreTest, AFailedChunkKeepsTheRowsItWouldHaveReplaced) {
  std::vector<ScannedFile> batch{file("a.jpg", 1, Verdict{Outcome::unreadable, "EIO"}), json("a.jpg.json", 1)};
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));
  const std::int64_t old_a = count("SELECT id FROM files WHERE rel_path='a.jpg'");
  const std::string before = stamp();

  // The replacements stand ahead of the refused record in the same chunk, so its failure has to
  // undo them as well.
  batch.push_back(file("a.jpg", 2));
  batch.push_back(json("a.jpg.json", 2));
  batch.push_back(file("new.jpg", 2));
  batch.back().source_id = 99;  // the foreign key refuses it
  ASSERT_FALSE(store_scanned_files(db_, 1, batch));

  // An equal id shows that this is the original row, as a row stored again would have a new one.
  EXPECT_EQ(count("SELECT id FROM files WHERE rel_path='a.jpg'"), old_a);
  EXPECT_EQ(count("SELECT count(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM ledger WHERE file_id=" + std::to_string(old_a)), 1);
  // The first sidecar was stored with 1 and its replacement carries 2, so 1 means the old one is
  // back.
  EXPECT_EQ(count("SELECT photo_taken_ts FROM sidecars"), 1);
  EXPECT_EQ(stamp(), before);
  // The log's checkpoint setting is the connection's own again.
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 1000);
}

// Asks SQLite for its plan instead of measuring time. Nothing is updated, so ?1 can stay unbound.
// Column 3 of each plan row is a text that names the index in use, and a scan of the whole table
// would not name sidecars_matched.
TEST_F(StoreTest, DroppingAReplacedRowFindsTheMatchesToItByIndex) {
  // Clearing the matches of a replaced file must not read every sidecar.
  auto plan = db_.prepare(
      "EXPLAIN QUERY PLAN UPDATE sidecars SET matched_file_id=NULL, match_rule=NULL WHERE matched_file_id=?1");
  ASSERT_TRUE(plan) << plan.error();
  std::string detail;
  while (*plan->step()) detail += std::string(plan->text(3)) + "\n";
  EXPECT_NE(detail.find("sidecars_matched"), std::string::npos) << detail;
}

// Replaces a photo and its JSON in one batch while a match links the two. b.jpg is not stored
// again and must stay, which is why 3 files are expected at the end.
TEST_F(StoreTest, StoringAFileAgainReplacesItsRowAndWhatHungOnIt) {
  std::vector<ScannedFile> batch;
  batch.push_back(file("a.jpg", 1, Verdict{Outcome::unreadable, "read failed: EIO"}));
  ScannedFile json = file("a.jpg.json", 1);
  json.kind = FileKind::sidecar;
  json.ext = "json";
  json.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", 1500000000, std::nullopt, std::nullopt, std::nullopt};
  batch.push_back(std::move(json));
  batch.push_back(file("b.jpg", 1));
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));
  EXPECT_TRUE(batch.empty());
  const std::int64_t old_a = count("SELECT id FROM files WHERE rel_path='a.jpg'");
  // Sets the link by hand. It holds the id of the a.jpg row that is about to be replaced, so a
  // link left as it is would end up pointing at nothing.
  ASSERT_TRUE(db_.exec("UPDATE sidecars SET matched_file_id=(SELECT id FROM files WHERE rel_path='a.jpg'), "
                       "match_rule='exact'"));

  // a.jpg changed and reads now; its JSON changed too.
  batch.push_back(file("a.jpg", 2));
  ScannedFile json2 = file("a.jpg.json", 2);
  json2.kind = FileKind::sidecar;
  json2.ext = "json";
  json2.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", 1600000000, std::nullopt, std::nullopt, std::nullopt};
  batch.push_back(std::move(json2));
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));

  EXPECT_EQ(count("SELECT count(*) FROM files"), 3);
  // The replacement gets a new id, which is why rows that held the old one have to be removed or
  // cleared along with it.
  EXPECT_NE(count("SELECT id FROM files WHERE rel_path='a.jpg'"), old_a);
  EXPECT_EQ(count("SELECT mtime FROM files WHERE rel_path='a.jpg'"), 2);
  // The old verdict went with the old row; the sidecar row is the new one,
  // and no link points at a row that is gone.
  EXPECT_EQ(count("SELECT count(*) FROM ledger"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sidecars"), 1);
  EXPECT_EQ(count("SELECT photo_taken_ts FROM sidecars"), 1600000000);
  // The new sidecar row starts unmatched: the link to the old a.jpg is not carried over to the new
  // one.
  EXPECT_EQ(count("SELECT count(*) FROM sidecars WHERE matched_file_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sidecars s JOIN files f ON f.id=s.file_id"), 1);
}

TEST_F(StoreTest, AFailingRowRollsItsChunkBackAndKeepsEarlierChunks) {
  std::vector<ScannedFile> batch;
  // Five more than a chunk holds, so the second chunk has five records. The last of them is
  // refused, and the four good ones before it must vanish with it.
  for (std::size_t i = 0; i < kStoreChunk + 5; ++i) batch.push_back(file("f" + std::to_string(i) + ".jpg", 1));
  batch.back().source_id = 99;  // no such source: the foreign key refuses it
  auto stored = store_scanned_files(db_, 1, batch);
  ASSERT_FALSE(stored);
  // SQLite's own message has to reach the caller, so that the cause of the refusal can be seen.
  EXPECT_NE(stored.error().find("FOREIGN KEY"), std::string::npos) << stored.error();
  // The first chunk is committed, nothing of the second.
  EXPECT_EQ(count("SELECT count(*) FROM files"), static_cast<std::int64_t>(kStoreChunk));
  // SQLite refuses BEGIN while a transaction is open, so this fails if the rollback was left
  // undone.
  EXPECT_TRUE(db_.exec("BEGIN; COMMIT;"));  // no transaction left open
}

}  // namespace
}  // namespace pm::scan
