/*
 * Checks how a camera's clock error is worked out from phone shots taken close by, and how the
 * result is kept per job. Shots are made by hand as seconds plus context keys; pairs() lays them
 * out so each camera shot meets one phone shot at a chosen difference, and shown() turns a
 * detection into one line to compare. The middle tests cover what feeds the detection: turning a
 * date into seconds, building a file's context keys, and sorting files into camera bodies and
 * phones. The fixture at the end stores detections twice or more, because the status of the row
 * already there decides what a later run may change.
 */
#include "core/repair/clock.hpp"

#include <gtest/gtest.h>

#include "tests/support/job_db.hpp"

namespace pm::repair {
namespace {

using dates::Precision;

// The tests rely only on these two keys being different.
constexpr std::uint64_t kFolder = 11;
constexpr std::uint64_t kOtherFolder = 22;

// key_count has to match the number of filled entries in keys, so a test that adds a second key
// must raise it as well.
Shot shot(std::int64_t time, std::uint64_t key = kFolder) {
  Shot s;
  s.time = time;
  s.keys[0] = key;
  s.key_count = 1;
  return s;
}

// One camera shot per difference, each meeting one phone shot that much
// later; pairs lie ten days apart so no window reaches the next pair.
struct Pairs {
  std::vector<Shot> camera, phone;
};
// A positive difference puts the phone later, which means the camera's clock is behind. With {450,
// 400} the camera shots lie at 1,600,000,000 and 1,600,864,000 and the phone shots at
// 1,600,000,450 and 1,600,864,400. Entry i of camera belongs to entry i of phone, and the tie test
// counts on that.
Pairs pairs(const std::vector<std::int64_t>& diffs) {
  Pairs p;
  std::int64_t t = 1'600'000'000;
  for (const auto d : diffs) {
    p.camera.push_back(shot(t));
    p.phone.push_back(shot(t + d));
    // Even at the largest difference used, 172,801 seconds, a phone shot still lies 691,199
    // seconds before the next camera shot, well outside the two days that a match may span.
    t += 864'000;
  }
  return p;
}

// repeat(3600, 6, {20'000, 40'000, -30'000, 90'000}) gives ten differences of which six agree,
// hence the expected "6/10".
std::vector<std::int64_t> repeat(std::int64_t diff, int times, std::vector<std::int64_t> rest = {}) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(times), diff);
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// Reads as offset, then support out of candidates: "3600 6/10" is one hour, backed by six of ten
// camera shots.
std::string shown(const std::optional<ClockDetection>& d) {
  return d ? std::to_string(d->offset_seconds) + " " + std::to_string(d->support) + "/" +
                 std::to_string(d->candidates)
           : "none";
}

// The cases fix both limits of the vote: five agreeing shots are needed (4 of 4 is not enough) and
// they must be at least half (5 of 10 passes, 5 of 11 does not). An offset near a whole hour snaps
// to it, so 3640 becomes 3600 and 90 becomes 0, which counts as no offset. Others go to the
// nearest minute: 150 is 2.5 minutes and becomes 180. In the 120-second case 3500 and 3751 lie 251
// seconds apart, so no centre can hold both and support stops at five.
TEST(DetectClockOffset, MajorityAndRounding) {
  const std::vector<std::int64_t> scattered = {20'000, 40'000, -30'000, 90'000, -100'000, 150'000};
  const struct {
    const char* name;
    std::vector<std::int64_t> diffs;
    std::string out;
  } cases[] = {
      {"6 of 10 agree", repeat(3600, 6, {20'000, 40'000, -30'000, 90'000}), "3600 6/10"},
      {"5 of 11 agree", repeat(3600, 5, scattered), "none"},
      {"5 of 10 agree", repeat(3600, 5, {20'000, 40'000, -30'000, 90'000, -100'000}), "3600 5/10"},
      {"4 of 4 agree", repeat(3600, 4), "none"},
      {"an hour and 40 seconds", repeat(3640, 5), "3600 5/5"},
      {"seven minutes", repeat(420, 5), "420 5/5"},
      {"two and a half minutes round away from zero", repeat(150, 5), "180 5/5"},
      {"minus two and a half minutes", repeat(-150, 5), "-180 5/5"},
      {"90 seconds is the whole hour 0", repeat(90, 5), "none"},
      {"20 seconds is the whole hour 0", repeat(20, 5), "none"},
      {"a camera two hours ahead", repeat(-7200, 7), "-7200 7/7"},
      {"agreeing within 120 seconds of the centre", {3600, 3610, 3700, 3720, 3500, 3751}, "3600 5/6"},
      {"median of an even count", {400, 410, 430, 440, 500, 520}, "420 6/6"},
      {"exactly two days later", repeat(172'800, 5), "172800 5/5"},
      {"a second beyond two days", repeat(172'801, 5), "none"},
      {"exactly two days earlier", repeat(-172'800, 5), "-172800 5/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = pairs(c.diffs);
    EXPECT_EQ(shown(detect_clock_offset(p.camera, index_phone_shots(p.phone))), c.out);
  }
}

// The times are the same in both halves and would agree 6 of 6, so only the keys decide whether
// the shots meet.
TEST(DetectClockOffset, OnlyShotsSharingAContextMeet) {
  auto p = pairs(repeat(3600, 6));
  for (auto& s : p.phone) s.keys[0] = kOtherFolder;
  EXPECT_EQ(shown(detect_clock_offset(p.camera, index_phone_shots(p.phone))), "none");
  // One key in common among several is enough.
  for (auto& s : p.camera) {
    s.keys[1] = kOtherFolder;
    s.key_count = 2;
  }
  EXPECT_EQ(shown(detect_clock_offset(p.camera, index_phone_shots(p.phone))), "3600 6/6");
}

TEST(DetectClockOffset, ManyPhonesNearOneShotVoteOncePerMinute) {
  // Each camera shot meets a burst of phone shots in one minute and one
  // stray phone shot: the burst must not outvote five shots elsewhere.
  Pairs p = pairs(repeat(600, 5));
  const std::int64_t t = p.camera[0].time;
  // The differences 7200 to 7239 all fall into minute 120, so the first camera shot casts one vote
  // there. Counted singly, the 40 phone shots would beat the five votes for 600.
  for (int i = 0; i < 40; ++i) p.phone.push_back(shot(t + 7200 + i));
  EXPECT_EQ(shown(detect_clock_offset(p.camera, index_phone_shots(p.phone))), "600 5/5");
}

TEST(DetectClockOffset, NearestDifferenceTiesGoToTheSmaller) {
  // Two shots 450 s behind their phones, three between phones 400 and
  // 500 s later: the best minute is 7 (centre 450), the three take 400,
  // the median is 400 and the offset 7 minutes (8 had they taken 500).
  Pairs p = pairs({450, 450, 400, 400, 400});
  // Only shots 2 to 4, those with a phone at 400, get a second one at 500, so both lie 50 seconds
  // from the centre. The sorted picks are then 400, 400, 400, 450, 450; the median 400 is 6.67
  // minutes and rounds to 7, which is 420 seconds.
  for (std::size_t i = 2; i < 5; ++i) p.phone.push_back(shot(p.camera[i].time + 500));
  EXPECT_EQ(shown(detect_clock_offset(p.camera, index_phone_shots(p.phone))), "420 5/5");
}

// Zones for shot times: +02:00 everywhere north of the equator.
std::optional<std::string> north_zone(double lat, double) {
  return lat > 0 ? std::optional<std::string>("Test/Plus2") : std::nullopt;
}
// The 30 seconds beyond two hours show that only whole minutes are applied: 10:00:00 UTC has to
// become 12:00:00, not 12:00:30.
std::optional<std::int64_t> plus2(std::string_view, std::int64_t) { return 7230; }
// Both offset lookups share one function, so these tests do not tell which of them was asked.
const ZoneRules kZones{&north_zone, &plus2, &plus2};

// Were the 300 minutes used, the UTC cases at 10:00 would land on 15:00 instead of noon.
DateCandidate candidate(const char* date, bool utc = false, Precision p = Precision::second) {
  DateCandidate c;
  c.date = dates::parse_stored_date_time(date);
  c.date_is_utc = utc;
  c.precision = p;
  c.tz_offset_min = 300;  // never used for shot times
  return c;
}

// A local date is taken as it reads, with or without a position. A UTC date needs a position that
// lies in a zone, since its wall clock is unknown otherwise, and a date known only to the day
// gives no time at all.
TEST(ShotTime, WallClockSeconds) {
  const std::optional<Position> north = Position{50, 10, std::nullopt};
  const std::optional<Position> south = Position{-50, 10, std::nullopt};
  const std::int64_t noon = dates::to_unix(*dates::parse_stored_date_time("2021-06-01 12:00:00"));
  const struct {
    const char* name;
    DateCandidate c;
    std::optional<Position> at;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"local", candidate("2021-06-01 12:00:00"), std::nullopt, noon},
      {"local ignores the position", candidate("2021-06-01 12:00:00"), north, noon},
      {"day precision", candidate("2021-06-01 00:00:00", false, Precision::day), std::nullopt, std::nullopt},
      {"UTC in a zone, whole minutes", candidate("2021-06-01 10:00:00", true), north, noon},
      {"UTC without position", candidate("2021-06-01 10:00:00", true), std::nullopt, std::nullopt},
      {"UTC without zone", candidate("2021-06-01 10:00:00", true), south, std::nullopt},
      {"undated", DateCandidate{}, north, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shot_time(c.c, c.at, kZones), c.out);
  }
}

// The folder key joins source, zip path and folder, so equal folder names in two sources stay
// apart. The folder is lower-cased but the zip path keeps its case. Name, album and event add a
// key only when set, and the order of the keys is compared too.
TEST(ShotContextKeys, FolderNameAlbumAndEvent) {
  EffectiveInput plain;
  plain.source_id = 3;
  plain.rel_path = "Trips/Rome/IMG_1.JPG";
  plain.folder_name = "Rome 2019";
  plain.album = "ÉTÉ";
  plain.event_id = 42;
  EffectiveInput member;
  member.source_id = 3;
  member.rel_path = "Old/Takeout.zip";
  member.zip_entry = "Photos/Day/IMG_1.JPG";
  EffectiveInput loose;
  loose.source_id = 4;
  loose.rel_path = "IMG_1.JPG";
  const struct {
    const char* name;
    EffectiveInput file;
    std::vector<std::string> keys;
  } cases[] = {
      {"plain file", plain, {"d:3::trips/rome", "n:rome 2019", "a:été", "e:42"}},
      {"zip member", member, {"d:3:Old/Takeout.zip:photos/day"}},
      {"no folder", loose, {"d:4::"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shot_context_keys(c.file), c.keys);
  }
}

// A null argument leaves the field absent, which is not the same as an empty text.
EffectiveInput file(const char* make, const char* model, const char* serial = nullptr) {
  EffectiveInput f;
  f.kind = "photo";
  f.rel_path = "trip/a.jpg";
  if (make) f.make = make;
  if (model) f.model = model;
  if (serial) f.serial = serial;
  f.exif_dto = dates::parse_stored_date_time("2021-06-01 12:00:00");
  return f;
}

TEST(CollectShots, BodiesPhonesAndLeftOutFiles) {
  EffectiveInput scan = file("Canon", "EOS 5D");
  scan.is_scan = true;
  EffectiveInput scan_word = file(nullptr, nullptr);
  scan_word.exif_dto.reset();
  scan_word.rel_path = "Scans/a.jpg";
  EffectiveInput phone_utc_north = file("Apple", "iPhone 12");
  // gps stays unset, so this case shows that the sidecar's position is enough to find the zone.
  phone_utc_north.kind = "video";
  phone_utc_north.sidecar_gps = Position{50, 10, std::nullopt};
  EffectiveInput phone_utc_nowhere = file("Apple", "iPhone 12");
  phone_utc_nowhere.kind = "video";

  // Entry i here goes with entry i of candidates; a file added to one list needs its date at the
  // same place in the other.
  const std::vector<EffectiveInput> files = {
      file("Canon", "EOS 5D", "111"),   file("Canon", "EOS 5D", "222"), file("Canon", "EOS 5D"),
      file(" canon ", "EOS 5D", "111"), file("Canon", "EOS 5D", "111"), scan,
      scan_word,                        file("Apple", "iPhone 12"),     phone_utc_north,
      phone_utc_nowhere,                file(nullptr, nullptr),
  };
  const std::vector<DateCandidate> candidates = {
      candidate("2021-06-01 12:00:00"),       candidate("2021-06-01 12:00:00"),
      candidate("2021-06-01 12:00:00"),       candidate("2021-06-01 12:00:00"),
      candidate("2021-06-01 12:00:00", true),  // a camera's UTC date: counted, no shot
      candidate("2021-06-01 12:00:00"),       candidate("2021-06-01 12:00:00"),
      candidate("2021-06-01 12:00:00"),       candidate("2021-06-01 10:00:00", true),
      candidate("2021-06-01 10:00:00", true), candidate("2021-06-01 12:00:00"),
  };
  const auto shots = collect_shots(files, candidates, kZones);
  ASSERT_EQ(shots.bodies.size(), 3u);
  // Bodies come in order of first appearance. " canon " is cleaned to the same key as "Canon", so
  // files 0, 3 and 4 share this body, and the UTC date of file 4 leaves it with three files but
  // two shots.
  EXPECT_EQ(shots.bodies[0].key, "canon|eos 5d|111");
  EXPECT_EQ(shots.bodies[0].files, 3);
  EXPECT_EQ(shots.bodies[0].shots.size(), 2u);
  EXPECT_EQ(shots.bodies[1].key, "canon|eos 5d|222");
  EXPECT_EQ(shots.bodies[2].key, "canon|eos 5d");
  const std::int64_t noon = dates::to_unix(*dates::parse_stored_date_time("2021-06-01 12:00:00"));
  ASSERT_EQ(shots.phone.size(), 2u);
  EXPECT_EQ(shots.phone[0].time, noon);
  EXPECT_EQ(shots.phone[1].time, noon);
}

class StoreClockOffsets : public test::JobDatabaseTest {
 protected:
  // One body "canon|eos 5d" whose shots sit `diff` seconds behind the phones.
  static ClockShots body_behind(std::int64_t diff, int files = 9) {
    // Six equal differences clear the minimum of five, so support is 6; the separate default of 9
    // files keeps the two columns apart in row().
    const auto p = pairs(repeat(diff, 6));
    ClockShots s;
    s.bodies.push_back(CameraBody{"canon|eos 5d", "Canon", "EOS 5D", std::nullopt, files, p.camera});
    s.phone = p.phone;
    return s;
  }

  std::string row(const std::string& key) {
    auto st = db_.prepare(
        "SELECT offset_seconds, support, files, status, updated_at, make FROM clock_offsets "
        "WHERE job_id=1 AND body_key=?1");
    EXPECT_TRUE(st);
    st->bind_text(1, key);
    auto got = st->query_one([](db::Statement& r) {
      return std::to_string(r.int64(0)) + " " + std::to_string(r.int64(1)) + " " + std::to_string(r.int64(2)) +
             " " + std::string(r.text(3)) + " " + std::to_string(r.int64(4)) + " " +
             r.opt_text(5).value_or("NULL");
    });
    EXPECT_TRUE(got);
    // got tells whether the query ran and *got whether it found a row; "none" covers both, but a
    // failed query has already failed the test above.
    return got && *got ? **got : "none";
  }

  // Changes the rows of all jobs, which is harmless where only job 1 has stored anything.
  void set_status(const char* status) {
    ASSERT_TRUE(db_.exec(std::string("UPDATE clock_offsets SET status='") + status + "'"));
  }
};

TEST_F(StoreClockOffsets, ProposalsFollowDecidedRowsKeepTheirOffset) {
  ASSERT_TRUE(store_clock_offsets(db_, 1, body_behind(3640), 100));
  EXPECT_EQ(row("canon|eos 5d"), "3600 6 9 proposed 100 Canon");

  auto moved = body_behind(420, 12);
  moved.bodies[0].make = "Other";  // the first write's texts stay
  ASSERT_TRUE(store_clock_offsets(db_, 1, moved, 200));
  EXPECT_EQ(row("canon|eos 5d"), "420 6 12 proposed 200 Canon");

  set_status("accepted");
  // A decided row keeps 420 although -7200 was detected; only the file count and the time move on.
  ASSERT_TRUE(store_clock_offsets(db_, 1, body_behind(-7200, 13), 300));
  EXPECT_EQ(row("canon|eos 5d"), "420 6 13 accepted 300 Canon");

  // No result: a decided row stays as it was.
  ASSERT_TRUE(store_clock_offsets(db_, 1, body_behind(90), 400));
  EXPECT_EQ(row("canon|eos 5d"), "420 6 13 accepted 300 Canon");
  set_status("rejected");
  ASSERT_TRUE(store_clock_offsets(db_, 1, ClockShots{}, 500));
  EXPECT_EQ(row("canon|eos 5d"), "420 6 13 rejected 300 Canon");
}

TEST_F(StoreClockOffsets, ProposalWithoutResultIsDeleted) {
  const struct {
    const char* name;
    ClockShots next;
  } cases[] = {
      {"offset rounds to 0", body_behind(90)},
      {"body gone", ClockShots{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores both proposals afresh, because the case before it has deleted job 1's row.
    ASSERT_TRUE(store_clock_offsets(db_, 1, body_behind(3600), 100));
    ASSERT_TRUE(store_clock_offsets(db_, 2, body_behind(3600), 100));
    ASSERT_TRUE(store_clock_offsets(db_, 1, c.next, 200));
    EXPECT_EQ(row("canon|eos 5d"), "none");
    // Another job's proposal is not touched.
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM clock_offsets WHERE job_id=2").value(), 1);
  }
}

}  // namespace
}  // namespace pm::repair
