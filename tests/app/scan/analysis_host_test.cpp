// The comparison end to end through the headless host: a scan starts it, a
// cancel leaves the previous results as they were and the next start
// resumes the judged clusters, and a comparison that brings the process
// down is resumed at the next start once only. The sources are only read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// Creates missing parent folders, so files can be written in any order. Binary mode keeps the
// bytes exactly as given, which the exact copies depend on.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The seed chooses the picture and the quality only how it is saved, so one seed at two qualities
// gives two files of one picture. A failed encode is recorded and gives an empty string.
std::string jpeg(std::uint32_t seed, std::uint32_t width, std::uint32_t height, int quality) {
  auto bytes = image::encode_jpeg(test::photo_like(width, height, seed), quality);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The padding goes before the closing tag, so a large sidecar is still well-formed XML and differs
// from a small one only in size. The words are inserted unescaped and must hold no markup
// characters.
std::string xmp_with_keywords(const std::vector<std::string>& words, std::size_t pad = 0) {
  std::string out =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:subject><rdf:Bag>)";
  for (const auto& w : words) out += "<rdf:li>" + w + "</rdf:li>";
  out += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF>";
  out += std::string(pad, ' ');
  return out + "</x:xmpmeta>";
}

// Pairs of one picture saved twice at different qualities: near copies the
// comparison judges cluster by cluster.
void write_near_copies(const std::filesystem::path& src, int pairs, std::uint32_t width, std::uint32_t height) {
  // For i = 0 this writes E_000.jpg at quality 92 and E_000_small.jpg at 60, both from seed 100
  // and with the same dimensions. Seeds from 100 up stay clear of 1 to 3, which the exact copies
  // use.
  for (int i = 0; i < pairs; ++i) {
    const auto seed = static_cast<std::uint32_t>(100 + i);
    write_file(src / fmt::format("Edits/E_{:03}.jpg", i), jpeg(seed, width, height, 92));
    write_file(src / fmt::format("Edits/E_{:03}_small.jpg", i), jpeg(seed, width, height, 60));
  }
}

// Exact copies carrying metadata the kept file may lack: a Takeout copy
// with its JSON, a copy with an XMP sidecar and one whose sidecar is too
// large to read.
void write_copies_with_metadata(const std::filesystem::path& src) {
  // Three different pictures give three separate groups. Each is encoded once and the same bytes
  // are written to both places, which makes the files exact copies.
  const std::string p1 = jpeg(1, 640, 480, 90), p2 = jpeg(2, 640, 480, 90), p3 = jpeg(3, 640, 480, 90);
  write_file(src / "Camera/IMG_0001.jpg", p1);
  write_file(src / "Takeout/Google Photos/Trip/IMG_0001.jpg", p1);
  // The JSON lies beside the photo and is named after it. Its title, description, time and
  // position are what the first test later looks for in the merge plan, together with the folder
  // name "Trip" as an album.
  write_file(src / "Takeout/Google Photos/Trip/IMG_0001.jpg.json",
             R"({"title":"Sunset at the pier","description":"Our last evening",)"
             R"("photoTakenTime":{"timestamp":"1500000000"},)"
             R"("geoData":{"latitude":52.37,"longitude":4.89,"altitude":2.0}})");
  write_file(src / "Phone/IMG_0002.jpg", p2);
  write_file(src / "Backup/IMG_0002.jpg", p2);
  write_file(src / "Backup/IMG_0002.jpg.xmp", xmp_with_keywords({"harbour", "boat"}));
  write_file(src / "Phone/IMG_0003.jpg", p3);
  write_file(src / "Old/IMG_0003.jpg", p3);
  // 5u << 20 is 5,242,880 blanks, enough to put the sidecar over the host's size cap. The keyword
  // "hidden" must therefore never reach a merge plan.
  write_file(src / "Old/IMG_0003.jpg.xmp", xmp_with_keywords({"hidden"}, 5u << 20));
}

std::filesystem::path db_path(const test::TempDir& home) {
  return home / "DATA/net.veldane.photomarmix/photo-marmix.db";
}

// A connection of the test's own, which is also opened while a host is running on the same
// database.
db::JobDatabase open_db(const test::TempDir& home) {
  auto db = db::open_job_database(db_path(home));
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Every row of `table` in rowid order, each column as its type and text.
std::vector<std::string> rows_of(db::JobDatabase& db, const std::string& table) {
  std::vector<std::string> out;
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // fixed names only.
  auto st = db.prepare("SELECT * FROM " + table + " ORDER BY rowid");
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    std::string row;
    // The column type is part of the text because a NULL and an empty string would otherwise look
    // the same.
    for (int i = 0; i < sqlite3_column_count(r.handle()); ++i)
      row += fmt::format("{}:{}|", r.column_type(i), r.is_null(i) ? "" : std::string(r.text(i)));
    out.push_back(std::move(row));
  });
  EXPECT_TRUE(walked) << walked.error();
  return out;
}

// What a comparison stored, row for row (ids included).
struct Stored {
  std::vector<std::string> groups, members, plans, runs, decisions;
  bool operator==(const Stored&) const = default;
};
// The order must follow the fields of Stored: all five have one type, so a swap would compile
// unnoticed.
Stored stored(db::JobDatabase& db) {
  return {rows_of(db, "analysis_groups"), rows_of(db, "analysis_members"), rows_of(db, "merge_plan"),
          rows_of(db, "analysis_runs"), rows_of(db, "review_decisions")};
}

// The same results with the row ids of a new save left out.
std::vector<std::string> results_without_ids(db::JobDatabase& db) {
  std::vector<std::string> out;
  // Rows are sorted as text within each query, because their stored order may change with a new
  // save; the tag keeps the three kinds of row apart. The ASSERTs leave only this lambda, so a
  // failed query is recorded and the next one still runs.
  auto add = [&](const std::string& sql, const char* tag) {
    auto st = db.prepare(sql);
    ASSERT_TRUE(st) << st.error();
    std::vector<std::string> rows;
    auto walked = st->for_each_row([&](const db::Statement& r) {
      std::string row = tag;
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i)
        row += fmt::format("|{}", r.is_null(i) ? "null" : std::string(r.text(i)));
      rows.push_back(std::move(row));
    });
    ASSERT_TRUE(walked) << walked.error();
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
  };
  // File ids may stay in, since the files are not scanned again between the runs; only the ids of
  // the groups and of the rows themselves are left out.
  add("SELECT class, keeper_file_id, keeper_reason, auto, files, bytes FROM analysis_groups", "group");
  // A member is tied to its group by class and keeper, taken through the join, in place of the
  // group id that a new save would change.
  add("SELECT g.class, g.keeper_file_id, m.file_id, m.is_keeper, m.verdict, m.tile_max, m.mean_diff, m.detail "
      "FROM analysis_members m JOIN analysis_groups g ON g.id=m.group_id",
      "member");
  add("SELECT keeper_file_id, field, value, source_file_id, source FROM merge_plan", "plan");
  return out;
}

// None means that no state is stored, which is how a finished comparison looks. A failed read also
// gives none, but is recorded as a test failure.
std::optional<std::string> analysis_state(const test::TempDir& home) {
  auto db = open_db(home);
  auto v = db::get_setting(db, 1, "analysis_state");
  EXPECT_TRUE(v) << v.error();
  return v ? *v : std::nullopt;
}

// The line of the first event named one of `names` at or after line
// `from`, waiting for it up to `timeout`.
std::optional<std::size_t> next_event(test::Host& host, std::size_t from, const std::vector<std::string>& names,
                                      std::chrono::seconds timeout = 120s) {
  // One deadline covers the whole search, however many other events arrive in between.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The index is kept between waits, so each line is looked at once.
  for (std::size_t i = from;;) {
    // The size is read anew at each step, because the wait below adds lines.
    for (; i < host.lines().size(); ++i) {
      const auto& j = host.lines()[i].json;
      if (j.is_object() && j.contains("event") &&
          std::find(names.begin(), names.end(), j["event"].get<std::string>()) != names.end())
        return i;
    }
    // Checked only after the lines at hand have been searched, so an event that has already
    // arrived is found even when the time is up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reads what arrives meanwhile into lines(); no event has this name.
    (void)host.wait_event("", 1s);
  }
}

// The index must be that of a line already received, such as one returned by next_event.
const Json& line(const test::Host& host, std::size_t i) { return host.lines()[i].json; }

const std::vector<std::string> kEnds = {"analysis-done", "analysis-cancelled", "analysis-error"};

// The end event ("event" and "payload") of the comparison started after
// line `from`.
std::optional<Json> wait_end(test::Host& host, std::size_t from, std::chrono::seconds timeout = 300s) {
  // The search includes line `from` itself. A caller that runs several comparisons on one host
  // must take the index before the start, or it would get the end of an earlier run.
  auto at = next_event(host, from, kEnds, timeout);
  if (!at) return std::nullopt;
  return line(host, *at);
}

// The payload of the "analysis-progress" of `phase` with at least
// `min_done` after line `from`; none once the comparison has ended without
// it.
std::optional<Json> wait_phase(test::Host& host, std::size_t from, const std::string& phase,
                               std::uint64_t min_done = 0, std::chrono::seconds timeout = 120s) {
  // The end events are waited for as well, so a run that finishes without reaching the phase gives
  // none at once and does not use up the timeout.
  std::vector<std::string> names = kEnds;
  names.push_back("analysis-progress");
  // Each round goes on behind the record just looked at: i is set to its line and then raised by
  // the loop. The timeout applies to each record, not to the whole search.
  for (std::size_t i = from;; ++i) {
    auto at = next_event(host, i, names, timeout);
    if (!at || line(host, *at)["event"] != "analysis-progress") return std::nullopt;
    const Json& p = line(host, *at)["payload"];
    // The payload is returned as a copy, so it stays usable while the host goes on adding lines.
    if (p["phase"] == phase && p["done"].get<std::uint64_t>() >= min_done) return p;
    i = *at;
  }
}

// The names of the events after `from` (the index of a line).
std::vector<std::string> events_after(const test::Host& host, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < host.lines().size(); ++i) {
    const auto& j = host.lines()[i].json;
    if (j.is_object() && j.contains("event")) out.push_back(j["event"]);
  }
  return out;
}

// The summary fields a resumed run must reach as an uninterrupted one does
// (its cost and timings aside).
Json result_fields(const Json& summary) {
  // A field missing from the summary becomes null, so one that only a single run reports shows up
  // as a difference and raises no exception.
  Json out = Json::object();
  for (const char* k : {"files", "assets", "live_photos", "raw_jpeg", "with_sidecars", "duplicates", "hard_links",
                        "merged", "auto_bytes", "classes", "candidate_clusters", "hash_pairs", "burst_links"})
    out[k] = summary.value(k, Json());
  return out;
}

// Takes the path relative to the source folder. In the result the outer check says that the query
// ran, the inner that it found a row; otherwise the failure is recorded and 0 returned.
std::int64_t file_id(db::JobDatabase& db, const std::string& rel) {
  auto st = db.prepare("SELECT id FROM files WHERE rel_path=?1 AND zip_entry=''");
  st->bind_text(1, rel);
  auto id = st->query_one([](const db::Statement& r) { return r.int64(0); });
  EXPECT_TRUE(id && *id) << rel;
  return id && *id ? **id : 0;
}

// The keeper of the automatic group holding `file`.
std::int64_t keeper_of(db::JobDatabase& db, std::int64_t file) {
  // A file may also belong to a group that is not automatic, so the condition on auto picks the
  // group whose keeper is meant here.
  auto st = db.prepare(
      "SELECT g.keeper_file_id FROM analysis_members m JOIN analysis_groups g ON g.id=m.group_id "
      "WHERE m.file_id=?1 AND g.auto=1");
  st->bind(1, file);
  auto id = st->query_one([](const db::Statement& r) { return r.int64(0); });
  EXPECT_TRUE(id && *id) << "no automatic group holds file " << file;
  return id && *id ? **id : 0;
}

// Three hosts run one after the other on the same HOME. What the later ones know of the earlier
// comes from the database alone, so each must have finished before the test takes its snapshots.
TEST(AnalysisHost, ScanCompareCancelAndResume) {
  test::TempDir dir;
  const auto src = dir / "src";
  write_copies_with_metadata(src);
  // 120 pairs give the verdicts enough work for at least one progress report, which the cancel
  // below has to catch.
  write_near_copies(src, 120, 1024, 768);
  // Taken before a host has seen the folder and compared after each of them, to show that the
  // sources were left as they were.
  const auto before = test::tree_state(src);
  test::TempDir home;

  Json first_summary;
  {
    SCOPED_TRACE("a scan starts the comparison");
    test::Host host(home.path());
    ASSERT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    auto scanned = next_event(host, 0, {"scan-done"});
    ASSERT_TRUE(scanned);
    // Everything below is searched from this line on, so events of the scan itself are not mixed
    // in.
    const std::size_t scan_done = *scanned;
    auto end = wait_end(host, scan_done);
    ASSERT_TRUE(end);
    ASSERT_EQ((*end)["event"], "analysis-done") << dump_json(*end);
    EXPECT_EQ(host.call("analysis_running")["ok"], false) << "the slot is empty at analysis-done";
    first_summary = (*end)["payload"];
    // Waits until a thumbnail event is among the received lines; the order check below needs it
    // there.
    ASSERT_TRUE(next_event(host, scan_done, {"thumb-progress"}));

    // One record per phase at least, in the run's order, then the end.
    std::vector<std::string> phases;
    // Repeated records of one phase are folded into one entry: load, load, assets becomes load,
    // assets. A phase that came back later would appear twice and fail the comparison.
    for (std::size_t i = scan_done; i < host.lines().size(); ++i) {
      const auto& j = host.lines()[i].json;
      if (j.value("event", "") == "analysis-progress" && (phases.empty() || phases.back() != j["payload"]["phase"]))
        phases.push_back(j["payload"]["phase"]);
    }
    EXPECT_THAT(phases, ElementsAreArray({"load", "assets", "exact", "candidates", "verdicts", "screenshots",
                                          "merge", "save", "done"}));
    const auto after_scan = events_after(host, scan_done);
    // Splits the events at the end of the comparison: thumbnails must occur after this point and
    // must not occur before it.
    const auto at_done = std::find(after_scan.begin(), after_scan.end(), "analysis-done");
    ASSERT_NE(at_done, after_scan.end());
    EXPECT_EQ(std::count(after_scan.begin(), after_scan.end(), "analysis-done"), 1);
    EXPECT_NE(std::find(at_done, after_scan.end(), "thumb-progress"), after_scan.end());
    EXPECT_EQ(std::find(after_scan.begin(), at_done, "thumb-progress"), at_done) << "thumbnails before the end";

    auto counts = host.call("analysis_counts");
    ASSERT_TRUE(counts.contains("ok")) << dump_json(counts);
    const Json& classes = counts["ok"]["classes"];
    // The classes come in a fixed order with "duplicate" first, which the check of classes[0]
    // below depends on.
    ASSERT_EQ(classes.size(), 7u);
    std::vector<std::string> words;
    for (const auto& c : classes) words.push_back(c["class"]);
    EXPECT_THAT(words, ElementsAreArray({"duplicate", "same_photo", "resaved", "smaller_copy", "burst", "lookalike",
                                         "screenshot"}));
    EXPECT_GE(classes[0]["groups"].get<int>(), 3) << "the three exact copies";
    EXPECT_EQ(counts["ok"]["summary"]["files"], first_summary["files"]);

    // Merge plans of the kept files, read while the host runs.
    auto db = open_db(home);
    // Which of two equal files is kept is left open here: the test looks up the keeper of the
    // group, so it holds whichever copy wins.
    const auto takeout_copy = file_id(db, "Takeout/Google Photos/Trip/IMG_0001.jpg");
    auto plan = host.call("merge_plan", {{"keeperFileId", keeper_of(db, takeout_copy)}});
    ASSERT_TRUE(plan.contains("ok") && plan["ok"].is_object()) << dump_json(plan);
    for (const char* field : {"date", "gps", "caption", "title"})
      EXPECT_FALSE(plan["ok"][field].is_null()) << field << ": " << dump_json(plan);
    EXPECT_EQ(plan["ok"]["caption"]["value"], "Our last evening");
    EXPECT_EQ(plan["ok"]["caption"]["source"], "takeout_json");
    // The value names the file it came from, the Takeout copy beside the JSON, even if the other
    // copy is the one kept.
    EXPECT_EQ(plan["ok"]["caption"]["source_file_id"], takeout_copy);
    EXPECT_EQ(plan["ok"]["title"]["value"], "Sunset at the pier");
    std::vector<std::string> albums;
    // A value that is not text becomes an empty string, so the check fails with the plan printed
    // and the conversion does not throw.
    for (const auto& a : plan["ok"]["albums"]) albums.push_back(a["value"].is_string() ? a["value"] : "");
    EXPECT_THAT(albums, Contains("Trip")) << dump_json(plan);

    auto with_xmp = host.call("merge_plan", {{"keeperFileId", keeper_of(db, file_id(db, "Backup/IMG_0002.jpg"))}});
    ASSERT_TRUE(with_xmp.contains("ok") && with_xmp["ok"].is_object()) << dump_json(with_xmp);
    std::vector<std::string> keywords;
    for (const auto& k : with_xmp["ok"]["keywords"]) {
      EXPECT_EQ(k["source"], "xmp");
      keywords.push_back(k["value"].is_string() ? k["value"] : "");
    }
    // The keywords keep the order they have in the sidecar.
    EXPECT_THAT(keywords, ElementsAreArray({"harbour", "boat"}));

    auto too_large = host.call("merge_plan", {{"keeperFileId", keeper_of(db, file_id(db, "Old/IMG_0003.jpg"))}});
    ASSERT_TRUE(too_large.contains("ok") && too_large["ok"].is_object()) << dump_json(too_large);
    // An oversized sidecar costs only its keywords: the plan itself is still answered, with an
    // empty list and no error.
    EXPECT_EQ(too_large["ok"]["keywords"], Json::array()) << "a sidecar above the cap is not read";
    EXPECT_EQ(host.finish(), 0);
  }
  EXPECT_EQ(test::tree_state(src), before);
  // Two views of one result. The exact rows serve the cancel, which must not touch them; the rows
  // without ids serve the resumed run, which saves its results anew.
  Stored first;
  std::vector<std::string> first_results;
  {
    auto db = open_db(home);
    first = stored(db);
    first_results = results_without_ids(db);
  }
  EXPECT_EQ(analysis_state(home), std::nullopt) << "a finished comparison leaves no state";

  {
    SCOPED_TRACE("a cancel during the verdicts");
    test::Host host(home.path());
    // Held once a cluster is reported, the run is surely inside the
    // verdicts when the cancel comes. Reports come at most every 250 ms: a
    // machine that judges every cluster sooner finishes the run instead,
    // which changes nothing, so the test tries again.
    ASSERT_TRUE(host.call("hold_analysis", {{"phase", "verdicts"}, {"min_done", 1}}).contains("ok"));
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
      {
        // The snapshot is taken again for each attempt, because an attempt that ran to its end has
        // replaced the rows of the one before.
        auto db = open_db(home);
        first = stored(db);
      }
      // Taken before the start, so that no event of this attempt is missed and none of an earlier
      // one is found.
      const std::size_t from = host.lines().size();
      ASSERT_EQ(host.call("start_analysis")["ok"], Json());
      // A reported count of 1 means that at least one cluster has been judged, so there is
      // something for the next run to resume.
      held = wait_phase(host, from, "verdicts", 1).has_value();
      if (!held) {
        auto end = wait_end(host, from);
        ASSERT_TRUE(end);
        ASSERT_EQ((*end)["event"], "analysis-done") << dump_json(*end);
      }
    }
    ASSERT_TRUE(held) << "the verdicts always ended before a cluster was reported";
    // Moved past the attempts so far: those that ended early left an analysis-done in the lines,
    // which must not be taken for the end of the cancelled run.
    const std::size_t from = host.lines().size();
    EXPECT_EQ(host.call("cancel_analysis")["ok"], true);
    auto end = wait_end(host, from, 120s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["event"], "analysis-cancelled") << dump_json(*end);
    EXPECT_EQ((*end)["payload"], "analysis cancelled; the previous results are unchanged");
    EXPECT_EQ(host.call("analysis_running")["ok"], false);
    // An absence can only be shown by waiting, here for 2 seconds.
    EXPECT_FALSE(next_event(host, from, {"thumb-progress"}, 2s)) << "no thumbnail job after a cancel";
    EXPECT_EQ(host.finish(), 0);
    // Collected after the host has ended, so that late lines are counted too. A cancelled run must
    // report one kind of end only.
    const auto events = events_after(host, from);
    EXPECT_EQ(std::count(events.begin(), events.end(), "analysis-done"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "analysis-error"), 0);
  }
  EXPECT_EQ(test::tree_state(src), before);
  {
    auto db = open_db(home);
    EXPECT_TRUE(stored(db) == first) << "the previous results changed";
    auto work = db.query_int64("SELECT count(*) FROM analysis_work");
    ASSERT_TRUE(work);
    EXPECT_GT(work->value_or(0), 0) << "the judged clusters are kept for the next run";
  }
  // Differs from the state of a crashed run, "running": this one is taken up again when
  // start_analysis is called.
  EXPECT_EQ(analysis_state(home), "cancelled");

  {
    SCOPED_TRACE("the next start resumes");
    test::Host host(home.path());
    ASSERT_EQ(host.call("start_analysis")["ok"], Json());
    // min_done stays 0, so the very first record of the phase is taken. Its count is already above
    // 0 because the clusters stored by the cancelled run are included.
    auto verdicts = wait_phase(host, 0, "verdicts");
    ASSERT_TRUE(verdicts);
    EXPECT_GT((*verdicts)["done"].get<std::uint64_t>(), 0u) << "the stored clusters count as done";
    auto end = wait_end(host, 0);
    ASSERT_TRUE(end);
    ASSERT_EQ((*end)["event"], "analysis-done") << dump_json(*end);
    const Json& done = (*end)["payload"];
    EXPECT_GT(done["resumed_clusters"].get<std::uint64_t>(), 0u);
    // Only the results are compared; the resumed run may differ in cost and timings, having
    // skipped the stored clusters.
    EXPECT_EQ(result_fields(done), result_fields(first_summary));
    EXPECT_TRUE(next_event(host, 0, {"thumb-progress"}));
    EXPECT_EQ(host.finish(), 0);
  }
  EXPECT_EQ(test::tree_state(src), before);
  {
    auto db = open_db(home);
    EXPECT_EQ(results_without_ids(db), first_results);
  }
  EXPECT_EQ(analysis_state(home), std::nullopt);
}

// Follows the stored state through two crashes: "running" after the first, "restarting" once
// start-up has resumed the run, and still "restarting" when the third host leaves it alone.
TEST(AnalysisHost, ACrashDuringTheVerdictsIsResumedOnce) {
  test::TempDir dir;
  const auto src = dir / "src";
  // Three pairs are enough here, because the hold keeps the run at the verdicts and the test need
  // not be quicker than the comparison.
  write_near_copies(src, 3, 640, 480);
  const auto before = test::tree_state(src);
  test::TempDir home;
  // Every host below holds its comparisons at the verdicts, from its start.
  const std::vector<std::string> hold = {"PM_HOST_HOLD_ANALYSIS=verdicts"};
  {
    SCOPED_TRACE("the first crash");
    test::Host host(home.path(), hold);
    ASSERT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    // The host may be killed only once the verdicts are reported, or the crash could fall into an
    // earlier phase.
    ASSERT_TRUE(wait_phase(host, 0, "verdicts"));
    // Killed without finish(), so the host gets no chance to end the comparison properly and the
    // state stays as it was during the run.
    host.kill();
  }
  EXPECT_EQ(analysis_state(home), "running");
  {
    SCOPED_TRACE("start-up resumes it, and it crashes again");
    test::Host host(home.path(), hold);
    // No command starts a comparison in this block, so progress can only come from the host's own
    // start-up.
    ASSERT_TRUE(wait_phase(host, 0, "verdicts")) << "not resumed";
    // Read while the host is still running: the mark is already stored before the second crash,
    // which is what lets the third start tell it from a first one.
    EXPECT_EQ(analysis_state(home), "restarting");
    host.kill();
  }
  {
    SCOPED_TRACE("a second crash is not resumed");
    // Started without the hold, so a comparison resumed by mistake would run on and show itself in
    // the events.
    test::Host host(home.path());
    EXPECT_EQ(host.call("analysis_running")["ok"], false);
    EXPECT_FALSE(next_event(host, 0, {"analysis-progress"}, 3s));
    EXPECT_EQ(host.finish(), 0);
    // Read after the host has ended, so its whole output is checked. The prefix covers progress as
    // well as each kind of end.
    const auto events = events_after(host);
    for (const auto& e : events) EXPECT_FALSE(e.starts_with("analysis-")) << e;
  }
  // The third start neither clears nor changes the mark.
  EXPECT_EQ(analysis_state(home), "restarting");
  EXPECT_EQ(test::tree_state(src), before);
}

}  // namespace
}  // namespace pm
