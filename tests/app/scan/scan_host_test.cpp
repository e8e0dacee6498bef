// The scan end to end through the headless host: real trees, real events,
// the job database read back afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "core/db/connection.hpp"
#include "host_helpers.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm {
namespace {

using std::chrono::milliseconds;

// Makes the parent folders and replaces an existing file. A failed ASSERT leaves this helper but
// not the test that called it, so the test goes on with the failure recorded.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Hashes a file with the b3sum program, so the expected value doesn't come from the code under
// test. The path stands in single quotes for the shell, which keeps the spaces in it. Without
// output the result is empty and matches no real hash.
std::string b3sum(const std::filesystem::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

db::JobDatabase open_db(const test::TempDir& home) {
  auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// (rel_path, zip_entry) -> (id, blake3, sidecar_id, album)
struct Row {
  std::int64_t id = 0;
  // An optional keeps NULL apart from an empty text, so a file without a hash can't pass for one
  // whose hash is blank.
  std::optional<std::string> blake3;
  std::optional<std::int64_t> sidecar_id;
  std::optional<std::string> album;
  std::string kind;
};
// A plain file has an empty zip_entry; a file in an archive has the archive's rel_path and its own
// name inside. The source is not part of the key, so trees scanned together in one test need
// different relative paths, or one row would replace another.
std::map<std::pair<std::string, std::string>, Row> file_rows(db::JobDatabase& db) {
  std::map<std::pair<std::string, std::string>, Row> out;
  auto st = db.prepare("SELECT rel_path, zip_entry, id, blake3, sidecar_id, album, kind FROM files");
  EXPECT_TRUE(st);
  while (*st->step())
    out[{std::string(st->text(0)), std::string(st->text(1))}] = {st->int64(2), st->opt_text(3), st->opt_int64(4),
                                                               st->opt_text(5), std::string(st->text(6))};
  return out;
}

std::pair<std::string, std::string> K(std::string rel, std::string entry = "") { return {rel, entry}; }

// Ordered by id, so two readings can be compared directly. The ids are part of the comparison: a
// row removed and stored again under a new id shows as a change.
std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> ledger_rows(db::JobDatabase& db) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
  auto st = db.prepare("SELECT id, file_id, outcome FROM ledger ORDER BY id");
  while (*st->step()) out.emplace_back(st->int64(0), st->int64(1), std::string(st->text(2)));
  return out;
}

TEST(ScanHost, TwoDisksAndTakeoutExportsEndToEnd) {
  test::TempDir dir;
  // Each tmpfs is a file system of its own, which is what makes the two trees two disks. Both are
  // declared after dir and so are destroyed before it.
  test::Tmpfs disk_a(dir / "a", 64u << 20);
  test::Tmpfs disk_b(dir / "b", 64u << 20);
  // Without the right to mount, the same checks run over one disk.
  const int disks = disk_a.mounted() && disk_b.mounted() ? 2 : 1;
  // Puts the number of disks in the test report, so that a run over one disk can be told from a
  // run over two.
  RecordProperty("disks", disks);
  if (disks == 1) std::fprintf(stderr, "cannot mount tmpfs here: both trees lie on one disk\n");

  // Same size, different bytes (must be told apart), and one exact copy.
  write_file(dir / "a/photos/p1.jpg", "AAAAAAAA");
  write_file(dir / "a/photos/p2.jpg", "BBBBBBBB");
  write_file(dir / "a/photos/sub/copy.jpg", "AAAAAAAA");
  write_file(dir / "a/photos/notes.txt", "not media");
  // An unpacked export.
  write_file(dir / "b/export/Takeout/Google Photos/Holiday/IMG_2.JPG", "photo two");
  write_file(dir / "b/export/Takeout/Google Photos/Holiday/IMG_2.JPG.json",
             R"({"title":"IMG_2.JPG","photoTakenTime":{"timestamp":"1500000000"}})");
  // The title in the album's metadata.json differs from the folder name "Holiday" on purpose: the
  // album checked below shows which of the two was used.
  write_file(dir / "b/export/Takeout/Google Photos/Holiday/metadata.json", R"({"title":"Summer at the lake"})");
  // One album spread over two zips: the photo in one, its JSON in the other.
  write_file(dir / "b/zips/takeout-001.zip",
             test::make_zip({{.name = "Takeout/Google Photos/Trip/IMG_1.JPG", .data = "photo one"},
                             {.name = "Takeout/Google Photos/Photos from 2019/IMG_9.JPG", .data = "photo nine"}}));
  write_file(dir / "b/zips/takeout-002.zip",
             test::make_zip({{.name = "Takeout/Google Photos/Trip/IMG_1.JPG.json",
                              .data = R"({"title":"IMG_1.JPG","photoTakenTime":{"timestamp":"1400000000"}})",
                              .deflate = true}}));
  // Taken once both trees are complete, and compared at the end to show that the scan changed
  // nothing in them.
  const auto before_a = test::tree_state(dir / "a");
  const auto before_b = test::tree_state(dir / "b");

  test::TempDir home;
  {
    test::Host host(home.path());
    for (const char* p : {"a/photos", "b/export", "b/zips"}) {
      auto r = host.call("add_source", {{"path", (dir / p).string()}});
      ASSERT_TRUE(r.contains("ok")) << dump_json(r);
    }
    // Held before it reads, the scan lasts as many progress periods as the
    // test waits for, however fast this machine scans ten files.
    ASSERT_TRUE(host.call("hold_scans", {{"hold", true}}).contains("ok"));
    // Taken before the call, so the time to the first progress event includes the start itself.
    const auto started = std::chrono::steady_clock::now();
    // The id counts this host's calls: three add_source, one hold_scans, then this one makes 5.
    // Another call placed before it changes the expected text.
    ASSERT_EQ(dump_json(host.call("start_scan")), R"({"id":5,"ok":null})");
    constexpr int kHeldTicks = 8;
    for (int i = 0; i < kHeldTicks; ++i) ASSERT_TRUE(host.wait_event("scan-progress", std::chrono::seconds(30))) << i;
    ASSERT_TRUE(host.call("hold_scans", {{"hold", false}}).contains("ok"));
    auto done = host.wait_event("scan-done");
    ASSERT_TRUE(done);
    const auto& summary = (*done)["summary"];
    EXPECT_EQ(summary["complete"], true);
    // Four files in photos, three in the unpacked export and three zip entries make 10. The two
    // archives are not counted as files themselves.
    EXPECT_EQ(summary["files"], 10) << dump_json(*done);
    // IMG_2 with the JSON beside it and IMG_1 with the JSON in the other zip. IMG_9 has no JSON,
    // and metadata.json describes an album, not a photo.
    EXPECT_EQ(summary["takeout_linked"], 2) << dump_json(*done);
    EXPECT_EQ((*done)["ledger_complete"], true) << dump_json(*done);
    // Both zips lie in one added folder and count as one source.
    EXPECT_EQ(summary["by_source"].size(), 3u);

    // Progress: the first event at once, then one per period, the last one
    // after the ticker ended and before "scan-done".
    std::vector<std::chrono::steady_clock::time_point> ticks;
    // The lines are walked in the order they arrived, so a progress event met once this is set
    // came too late.
    bool done_seen = false;
    for (const auto& l : host.lines()) {
      if (l.json.contains("event") && l.json["event"] == "scan-done") done_seen = true;
      if (l.json.contains("event") && l.json["event"] == "scan-progress") {
        EXPECT_FALSE(done_seen) << "progress after scan-done";
        ticks.push_back(l.at);
      }
    }
    ASSERT_GE(ticks.size(), 2u);
    // Loose on purpose: a loaded machine delays the first event, never by a
    // whole second when it is sent at once.
    EXPECT_LT(ticks.front() - started, milliseconds(2000));
    // The periods as they arrive here, the last event (sent when the ticker
    // stops) aside. Bounds wide enough for a loaded two-core machine: one
    // late line shortens the next gap, a starved thread lengthens one.
    std::vector<milliseconds> gaps;
    // Stopping at i + 1 < size leaves out the gap before the last event. With 8 events, i runs
    // from 1 to 6 and gives 6 gaps.
    for (std::size_t i = 1; i + 1 < ticks.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<milliseconds>(ticks[i] - ticks[i - 1]));
      EXPECT_GE(gaps.back(), milliseconds(100)) << "period " << i;
      EXPECT_LE(gaps.back(), milliseconds(1500)) << "period " << i;
    }
    // Eight events are the fewest that pass: they give the 6 gaps that kHeldTicks - 2 asks for.
    // This also keeps the median below from reading an empty list.
    ASSERT_GE(gaps.size(), static_cast<std::size_t>(kHeldTicks - 2)) << "too few periods to judge the cadence";
    std::sort(gaps.begin(), gaps.end());
    // The middle of the sorted gaps, for 6 gaps the fourth shortest. One late line hardly moves
    // it, so its bounds can be much tighter than those for a single period.
    const milliseconds median = gaps[gaps.size() / 2];
    EXPECT_GE(median, milliseconds(200));
    EXPECT_LE(median, milliseconds(400));
    EXPECT_EQ(host.finish(), 0);
  }

  auto db = open_db(home);
  auto rows = file_rows(db);
  // The ten files counted in the summary. The loop below shows that they are present; it does not
  // look for further rows.
  const std::set<std::pair<std::string, std::string>> want = {
      {"p1.jpg", ""},
      {"p2.jpg", ""},
      {"sub/copy.jpg", ""},
      {"notes.txt", ""},
      {"Takeout/Google Photos/Holiday/IMG_2.JPG", ""},
      {"Takeout/Google Photos/Holiday/IMG_2.JPG.json", ""},
      {"Takeout/Google Photos/Holiday/metadata.json", ""},
      {"takeout-001.zip", "Takeout/Google Photos/Trip/IMG_1.JPG"},
      {"takeout-001.zip", "Takeout/Google Photos/Photos from 2019/IMG_9.JPG"},
      {"takeout-002.zip", "Takeout/Google Photos/Trip/IMG_1.JPG.json"},
  };
  for (const auto& k : want) EXPECT_TRUE(rows.contains(k)) << k.first << " ! " << k.second;

  // An optional without a value never equals a string, so a missing hash fails here too. Looking
  // up an unknown key with [] adds an empty row; the loop above has by then reported such a key.
  EXPECT_EQ(rows[K("p1.jpg")].blake3, b3sum(dir / "a/photos/p1.jpg"));
  EXPECT_EQ(rows[K("p2.jpg")].blake3, b3sum(dir / "a/photos/p2.jpg"));
  EXPECT_NE(rows[K("p1.jpg")].blake3, rows[K("p2.jpg")].blake3);

  // Across zips: the photo of one archive owns the JSON of the other.
  const auto& img1 = rows[K("takeout-001.zip", "Takeout/Google Photos/Trip/IMG_1.JPG")];
  ASSERT_TRUE(img1.sidecar_id);
  // The link is checked both ways: the photo names its sidecar, and the sidecar's matched_file_id
  // must lead back to the same photo.
  auto sc = db.prepare("SELECT matched_file_id, json_name FROM sidecars WHERE id=?1");
  sc->bind(1, *img1.sidecar_id);
  ASSERT_TRUE(*sc->step());
  EXPECT_EQ(sc->int64(0), img1.id);
  EXPECT_EQ(sc->text(1), "IMG_1.JPG.json");
  // Three ways to an album: Trip has no metadata.json and gives its folder name, Holiday gets the
  // title from its metadata.json, and the "Photos from 2019" folder counts as no album.
  EXPECT_EQ(img1.album, "Trip");
  EXPECT_EQ(rows[K("Takeout/Google Photos/Holiday/IMG_2.JPG")].album, "Summer at the lake");
  EXPECT_EQ(rows[K("takeout-001.zip", "Takeout/Google Photos/Photos from 2019/IMG_9.JPG")].album, std::nullopt);

  // The copy must point at p1.jpg, not the other way round: which of two equal files is the
  // original is part of what is checked.
  auto dup = db.prepare("SELECT outcome, target_file_id FROM ledger WHERE file_id=?1");
  dup->bind(1, rows[K("sub/copy.jpg")].id);
  ASSERT_TRUE(*dup->step());
  EXPECT_EQ(dup->text(0), "duplicate_of");
  EXPECT_EQ(dup->int64(1), rows[K("p1.jpg")].id);

  EXPECT_EQ(test::tree_state(dir / "a"), before_a);
  EXPECT_EQ(test::tree_state(dir / "b"), before_b);
}

TEST(ScanHost, RescanWritesNothingAndCancelStaysIncomplete) {
  test::TempDir dir;
  // The contents repeat after 1000 files, so each exists three times, in different folders: files
  // 0, 1000 and 2000 lie in d0, d10 and d20. The ledger thus holds many duplicates that a rescan
  // could disturb.
  for (int i = 0; i < 3000; ++i)
    write_file(dir / fmt::format("src/d{}/f{}.jpg", i % 30, i), fmt::format("content {}", i % 1000));
  // Two names that are not UTF-8 and differ in one byte stay two rows.
  write_file(dir / "src/x\xff.jpg", "bad name one");
  write_file(dir / "src/x\xfe.jpg", "bad name two");
  const auto before = test::tree_state(dir / "src");
  test::TempDir home;
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.call("add_source", {{"path", (dir / "src").string()}}).contains("ok"));
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    auto first = host.wait_event("scan-done");
    ASSERT_TRUE(first);
    // 3000 numbered files and the two with broken names. Were those two names turned into the same
    // replacement text, they could not both keep a row.
    EXPECT_EQ((*first)["summary"]["files"], 3002);
    EXPECT_EQ((*first)["summary"]["complete"], true);
    // Waits for the comparison that the scan started, so that it no longer writes when the rows
    // are read below.
    ASSERT_TRUE(host.wait_event("analysis-done", std::chrono::seconds(30)));
  }
  auto db = open_db(home);
  const auto rows = file_rows(db);
  const auto ledger = ledger_rows(db);
  EXPECT_EQ(rows.size(), 3002u);

  {
    // No source is added here: the new host finds the one stored in the database by the first.
    test::Host host(home.path());
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    auto again = host.wait_event("scan-done");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["summary"]["complete"], true);
    host.wait_event("analysis-done", std::chrono::seconds(30));
  }
  auto after = file_rows(db);
  EXPECT_EQ(after.size(), rows.size());
  // The ids are compared because a row deleted and stored again could otherwise look untouched.
  for (const auto& [k, r] : rows) EXPECT_EQ(after[k].id, r.id) << "rewritten: " << k.first;
  EXPECT_EQ(ledger_rows(db), ledger);
  EXPECT_EQ(test::tree_state(dir / "src"), before);

  // A cancel: complete false, no comparison, and still incomplete after a
  // restart.
  write_file(dir / "src/new.jpg", "a new file");
  // Taken again because the test itself has just added a file; the earlier state would no longer
  // match.
  const auto with_new = test::tree_state(dir / "src");
  {
    test::Host host(home.path());
    // Held before it reads, the scan is surely running when the cancel comes.
    ASSERT_TRUE(host.call("hold_scans", {{"hold", true}}).contains("ok"));
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    // True means a scan was there to cancel. The same call after "scan-done" answers false.
    EXPECT_EQ(host.call("cancel_scan")["ok"], true);
    auto cancelled = host.wait_event("scan-done");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["summary"]["complete"], false);
    EXPECT_EQ(host.call("scan_running")["ok"], false);
    EXPECT_EQ(host.call("cancel_scan")["ok"], false);
    // Expects no event, so a passing run waits the full second here.
    EXPECT_FALSE(host.wait_event("analysis-done", std::chrono::seconds(1)));
  }
  {
    // A fresh process can know the result only from what was stored, so this shows that the
    // incomplete state was saved.
    test::Host host(home.path());
    auto summary = host.call("scan_summary");
    ASSERT_TRUE(summary.contains("ok")) << dump_json(summary);
    EXPECT_EQ(summary["ok"]["summary"]["complete"], false);
  }
  EXPECT_EQ(test::tree_state(dir / "src"), with_new);
}

// A file that can't be opened reads as empty, so a log that doesn't exist yet counts as one
// without messages.
std::string read_text(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// An unchanged rescan skips the passes over every row and answers the
// summary recorded after the last complete scan; any change to the rows,
// from the tree or from another writer of the database, runs them again.
TEST(ScanHost, UnchangedRescanAnswersTheRecordedSummaryAndSeesChanges) {
  test::TempDir dir;
  // Contents 0 to 29 are new; files 30 to 39 repeat contents 0 to 9. That makes the 10 duplicates
  // expected below.
  for (int i = 0; i < 40; ++i)
    write_file(dir / fmt::format("src/2019-04-12 Trip/f{}.jpg", i), fmt::format("photo {}", i % 30));
  test::TempDir home;
  const auto log = home / "STATE/net.veldane.photomarmix/logs/photo-marmix.log";
  // Must match the words the application logs. If they change there, the first count after a
  // rescan stays 0 and the test fails.
  const std::string kSkipped = "unchanged since the last complete scan";
  // The comparison a scan starts writes its results, which moves the change
  // stamp; here it is stopped before it reads anything, so every stamp is
  // the scans' own.
  auto scan = [&] {
    test::Host host(home.path());
    // The hold has to be in place before the scan starts, since the comparison follows by itself
    // and could otherwise get past its load phase.
    if (!host.call("hold_analysis", {{"phase", "load"}}).contains("ok")) return Json();
    if (!host.call("start_scan").contains("ok")) return Json();
    auto done = host.wait_event("scan-done");
    // Progress shows that the comparison has begun, so the cancel has something to stop. Waiting
    // for "analysis-cancelled" then lets it end before the host does.
    host.wait_event("analysis-progress", std::chrono::seconds(30));
    host.call("cancel_analysis");
    host.wait_event("analysis-cancelled", std::chrono::seconds(30));
    return done ? *done : Json();
  };
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.call("add_source", {{"path", (dir / "src").string()}}).contains("ok"));
  }
  const Json first = scan();
  ASSERT_EQ(first["summary"]["files"], 40);
  ASSERT_EQ(first["summary"]["undated"], 0);  // the folder dates every file
  EXPECT_EQ(first["ledger"]["by_outcome"]["duplicate_of"], 10);
  // Counts the message in the whole log, which goes on from one host to the next. A single number
  // therefore says little; the tests compare it before and after a scan.
  auto skips = [&] {
    const std::string text = read_text(log);
    std::size_t n = 0;
    for (auto at = text.find(kSkipped); at != std::string::npos; at = text.find(kSkipped, at + 1)) ++n;
    return n;
  };
  // The counts must be exactly 1 and then 2, which also shows that the first scan did not log the
  // message.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(scan(), first);
    EXPECT_EQ(skips(), static_cast<std::size_t>(i));
  }

  const struct {
    // The cases share one home and run in this order. The first two end in the same result as the
    // first scan; the third adds a file for good, so a case after it could no longer compare with
    // that result.
    const char* name;
    std::function<void()> change;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"an outcome lost by another writer comes back",
       [&] {
         auto db = open_db(home);
         // Removes the outcome of the file with the highest id. The tree is unchanged, so a check
         // of the files alone would not notice the loss.
         ASSERT_TRUE(db.exec("DELETE FROM ledger WHERE file_id=(SELECT max(id) FROM files)"));
       },
       [&](const Json& s) { EXPECT_EQ(s, first); }},
      {"best dates cleared by another writer are chosen again",
       [&] {
         auto db = open_db(home);
         ASSERT_TRUE(db.exec("UPDATE files SET best_date=NULL, date_source=NULL"));
       },
       [&](const Json& s) { EXPECT_EQ(s, first); }},
      {"a new copy in the tree is found",
       [&] { write_file(dir / "src/new/copy.jpg", "photo 3"); },
       [&](const Json& s) {
         // "photo 3" is already the content of f3 and f33, so the new file adds one to the files
         // and one to the duplicates: 41 and 11.
         EXPECT_EQ(s["summary"]["files"], 41);
         EXPECT_EQ(s["ledger"]["by_outcome"]["duplicate_of"], 11);
         EXPECT_EQ(s["ledger_complete"], true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::size_t before = skips();
    const Json after = scan();
    EXPECT_EQ(skips(), before);  // the passes ran
    c.check(after);
    // The scan that ran the passes must also have recorded its summary anew: the next one, with
    // nothing changed, gives the same answer and logs exactly one more skip.
    const std::size_t settled = skips();
    const Json again = scan();
    EXPECT_EQ(again, after);
    EXPECT_EQ(skips(), settled + 1);
  }
}

TEST(ScanHost, CommandRefusals) {
  test::TempDir dir;
  test::TempDir home;
  test::Host host(home.path());
  const struct {
    const char* name;
    Json args;
    // The start of the message is enough, as the text after "Cannot open " depends on the folder.
    // The cases also show that blanks around a value are dropped: " Photos " is reported as
    // "Photos", and two spaces count as an empty path.
    const char* err;
  } cases[] = {
      {"unknown hint", {{"path", "rel"}, {"kind", " Photos "}}, "Unknown source type: Photos"},
      {"relative path", {{"path", "some/where"}}, "Pick a folder or a full path."},
      {"empty path", {{"path", "  "}}, "Pick a folder or a full path."},
      {"missing folder", {{"path", (dir / "nope").string()}}, "Cannot open "},
      {"own work folder", {{"path", (home / "DATA/net.veldane.photomarmix").string()}},
       "That folder is Photo Marmix's own work folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host.call("add_source", c.args);
    ASSERT_TRUE(r.contains("err")) << dump_json(r);
    EXPECT_THAT(r["err"].get<std::string>(), ::testing::StartsWith(c.err));
  }
  // These answers rely on the five refusals above having stored no source, so they have to come
  // before the first folder that is accepted.
  EXPECT_EQ(host.call("start_scan")["err"], "Add a folder first.");
  EXPECT_EQ(host.call("scan_running")["ok"], false);
  EXPECT_EQ(host.call("scan_summary")["ok"], nullptr);
  EXPECT_EQ(host.call("list_sources")["ok"], Json::array());

  std::filesystem::create_directories(dir / "f");
  // The hint is matched without regard to its capitals and hyphen and is stored as
  // "takeout_folder". The slash at the end of the path matters for the next call.
  auto hinted = host.call("add_source", {{"path", (dir / "f/").string()}, {"kind", "Google-Takeout"}});
  ASSERT_TRUE(hinted.contains("ok")) << dump_json(hinted);
  EXPECT_EQ(hinted["ok"][0]["kind"], "takeout_folder");
  // The same folder without the slash and with another hint must not become a second source.
  auto again = host.call("add_source", {{"path", (dir / "f").string()}, {"kind", "disk"}});
  EXPECT_EQ(again["ok"].size(), 1u) << "the same place is one source";
}

// "scan-error" names the step that failed before the database's words.
TEST(ScanHost, ScanErrorSaysWhatFailed) {
  test::TempDir dir;
  // Both files have the same content, so the duplicate accounting has a pair to record.
  write_file(dir / "src/a.jpg", "one");
  write_file(dir / "src/b.jpg", "one");
  const struct {
    const char* name;
    const char* trigger;
    const char* starts;
  } cases[] = {
      {"storing the files", "BEFORE INSERT ON files", "storing scanned files: "},
      {"the duplicate accounting", "BEFORE INSERT ON ledger", "finishing the scan: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, because the trigger stays in the database and would make the next
    // case fail at the wrong step.
    test::TempDir home;
    test::Host host(home.path());
    ASSERT_TRUE(host.call("add_source", {{"path", (dir / "src").string()}}).contains("ok"));
    {
      auto db = open_db(home);
      // RAISE(ABORT) makes the insert fail with the given words, so a database error comes at a
      // chosen step without a disk that is really full. The test sets it through its own
      // connection while the host runs.
      ASSERT_TRUE(db.exec(fmt::format("CREATE TRIGGER fail_step {} BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                                      c.trigger)));
    }
    // The start still succeeds: the failure happens later, in the running scan, and is reported by
    // an event.
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    auto failed = host.wait_event("scan-error");
    ASSERT_TRUE(failed);
    // The event carries plain text, unlike "scan-done", which carries an object.
    ASSERT_TRUE(failed->is_string()) << dump_json(*failed);
    EXPECT_THAT(failed->get<std::string>(), ::testing::StartsWith(c.starts));
    // The step's name comes first, but the database's own words must still be in the message.
    EXPECT_THAT(failed->get<std::string>(), ::testing::HasSubstr("disk full"));
  }
}

}  // namespace
}  // namespace pm
