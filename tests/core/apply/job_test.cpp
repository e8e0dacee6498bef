// The build job from its run row to its outcome on small two-source trees:
// first start, the done run left alone, the folder fixed by the row, the
// failures and their texts, pause and resume, a failed write at every
// point followed by a resume, and the side store's scratch files.
#include "core/apply/job.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>

#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/library/run.hpp"
#include "core/manifest/write.hpp"
#include "core/sidestore/sidestore.hpp"
#include "tests/core/apply/copy_phase_helpers.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::apply {
namespace {

using test_world::World;

// A file that cannot be read yields a placeholder text, so in a comparison it shows as a mismatch
// instead of ending the test.
std::string read(const std::filesystem::path& path) { return io::read_regular_file(path.c_str()).value_or("<none>"); }

// The parent folders come first because an ofstream creates none. A file already there is
// overwritten.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A world whose job is built through run_apply_job, with every status the
// job stores and sends kept.
struct Build {
  // db_path has to name the database that w.db has open: run_apply_job is given the path, while
  // row() and the tests look at the result through w.db.
  explicit Build(const std::filesystem::path& root) : w(root) {
    auto made = new_writable_roots(root);
    EXPECT_TRUE(made) << made.error();
    // A constructor cannot use ASSERT, so a failure is recorded by the EXPECT above and data_roots
    // then stays as it was default-built.
    if (made) data_roots = std::move(*made);
    EXPECT_TRUE(db::put_setting(w.db, 1, db::kSettingLibrary, w.lib().string()));
    EXPECT_TRUE(db::put_setting(w.db, 1, db::kSettingLayout, "month"));
    db_path = root / "jobs.db";
  }

  // Each call starts job 1 again on the same database and library, so a second call after a pause
  // or a failure is a resume. Without arguments nothing pauses the run and no test system is put
  // in its way.
  ApplyJobOutcome run(const CancelFlag* pause = nullptr, io::Sys* sys = nullptr,
                      std::function<void(std::size_t)> before_item = {}, MonotonicClock clock = {}) {
    // After the call sent holds this run's statuses alone, so an empty list means the run sent
    // nothing. stored is not reset and may still hold an earlier run's status.
    sent.clear();
    ApplyJobSetup s;
    s.data_roots = &data_roots;
    s.db_path = db_path;
    s.job_id = 1;
    s.pause = pause;
    s.sink.store = [this](const ApplyStatus& st) { stored = st; };
    s.sink.send = [this](const ApplyStatus& st) { sent.push_back(st); };
    s.sys = sys;
    s.before_item = std::move(before_item);
    s.clock = std::move(clock);
    return run_apply_job(s);
  }

  // A load error fails the test and then reads as no row, so a test that expects no row cannot
  // pass over a broken load.
  std::optional<library::ApplyRun> row() {
    auto r = library::load_apply_run(w.db, 1);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }

  // Repeats in a row collapse to one entry: copy, copy, recovery gives copy, recovery. A phase
  // that came back later would be listed a second time, so the list also proves the order.
  std::vector<std::string> phases_sent() const {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
    return out;
  }

  // Every library file below the library folder but the markers and the
  // manifests, by relative path.
  std::map<std::string, std::string> library_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.lib())) {
      if (!e.is_regular_file()) continue;
      // Manifests are matched by their whole relative path, so manifest.csv is left out at the top
      // of the library only; 2021/manifest.csv would be listed. The marker below is matched by
      // file name and is left out at every depth.
      const auto rel = std::filesystem::relative(e.path(), w.lib()).string();
      if (e.path().filename() == ".photomarmix-library") continue;
      if (std::find(manifest::kManifestNames.begin(), manifest::kManifestNames.end(), rel) !=
          manifest::kManifestNames.end())
        continue;
      out[rel] = read(e.path());
    }
    return out;
  }

  // Declared first, so it is built before the other members and destroyed after them; its check of
  // frozen sources comes last.
  World w;
  WritableRoots data_roots;
  std::filesystem::path db_path;
  std::vector<ApplyStatus> sent;
  std::optional<ApplyStatus> stored;
};

// A finished build's proof: done, every kept file in the library once with
// its bytes, the four manifests, nothing partial, a verified receipt.
void expect_finished(Build& b, const ApplyJobOutcome& out, const std::map<std::string, std::string>& expected) {
  EXPECT_EQ(out.end, ApplyEnd::done) << out.error.value_or("");
  // The receipt is read below, so a missing one ends this helper. ASSERT returns from the helper
  // alone; the calling test goes on.
  ASSERT_TRUE(out.receipt);
  EXPECT_TRUE(out.receipt->verified);
  EXPECT_EQ(out.receipt->lost, 0u);
  auto row = b.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "done");
  EXPECT_EQ(row->phase, "done");
  EXPECT_FALSE(row->error);
  ASSERT_TRUE(row->receipt);
  // The row keeps the receipt as text. Parsing it back and comparing shows that what a later start
  // would read equals what this run returned.
  EXPECT_EQ(parse_receipt(*row->receipt), out.receipt);
  EXPECT_EQ(b.library_files(), expected);
  // library_files() leaves the manifests out, so the comparison above says nothing about them.
  for (auto name : manifest::kManifestNames) EXPECT_TRUE(std::filesystem::exists(b.w.lib() / name)) << name;
  for (const auto& e : std::filesystem::recursive_directory_iterator(b.w.lib()))
    EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
  // The map comparison covers the files on disk, this one the database: a row without a file, or a
  // file without a row, makes the counts differ.
  EXPECT_EQ(b.w.column("SELECT count(*) FROM library_files"),
            std::vector<std::string>{std::to_string(expected.size())});
}

// Destination to bytes for the files of add_three under the month layout: the date 2021-07-04
// gives the folder 2021/2021-07. The sizes 5, 5 and 7 return in the progress sums of the tests.
const std::map<std::string, std::string> kThree = {
    {"2021/2021-07/a.jpg", "alpha"}, {"2021/2021-07/b.jpg", "bravo"}, {"2022/2022-01/c.png", "charlie"}};

// b.jpg comes from source 2 and the others from source 1, so every build of these files reads from
// both folders.
void add_three(World& w) {
  w.add("a.jpg", "alpha", {.date = "2021-07-04T10:00:00"});
  w.add("b.jpg", "bravo", {.source = 2, .date = "2021-07-05T10:00:00"});
  w.add("c.png", "charlie", {.date = "2022-01-02T10:00:00"});
}

TEST(BuildJob, FirstStartBuildsTheLibraryThroughEveryPhase) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  // Adding files changes the source folders, so the snapshot is taken after the last add and
  // before the build.
  b.w.freeze_sources();
  const auto out = b.run();
  expect_finished(b, out, kThree);
  EXPECT_EQ(b.phases_sent(), (std::vector<std::string>{"copy", "recovery", "verify", "manifest", "done"}));
  ASSERT_FALSE(b.sent.empty());
  const ApplyStatus& last = b.sent.back();
  EXPECT_EQ(last.state, "done");
  EXPECT_EQ(last.work_done, last.work_total);
  // Each byte counts twice, once when copied and once when read back: 2 times 17 makes 34.
  EXPECT_EQ(last.work_total, 2u * (5 + 5 + 7));
  EXPECT_EQ(last.verified_files, 3u);
  EXPECT_EQ(b.stored, last);
}

TEST(BuildJob, TheRecoveryPhasePlacesSetAsideAssetsAndMergedCopies) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  // add_three drops the ids it gets, so the keeper's id is looked up by its path.
  const auto keeper = std::stoll(b.w.column("SELECT id FROM files WHERE rel_path='a.jpg'").at(0));
  const auto merged = b.w.add("older/a copy.jpg", "alpha, once merged", {.source = 2});
  ASSERT_TRUE(b.w.db.exec("DELETE FROM ledger WHERE file_id=" + std::to_string(merged)));
  // add() recorded the copy as kept. That row had to go first, so that the file counts as merged
  // into a.jpg and not as a kept file of its own.
  test::add_ledger(b.w.db, 1, merged, "merged_into", keeper);
  // This file stays kept in the ledger, and its date would place it in 2021/2021-07. The
  // apply_set_aside row below is what sends it to the recovery folder.
  const auto aside = b.w.add("blurry.jpg", "set aside", {.date = "2021-07-04T10:00:00"});
  // As the first start writes it from the person's decisions.
  ASSERT_TRUE(b.w.db.exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES (" +
                          std::to_string(aside) + ", 1, " + std::to_string(aside) + ")"));
  b.w.freeze_sources();
  const auto out = b.run();
  auto want = kThree;
  // Below _Recovery a file keeps its source's name and its whole relative path, here b and then
  // older/a copy.jpg, without regard to any date.
  want["_Recovery/b/older/a copy.jpg"] = "alpha, once merged";
  want["_Recovery/a/blurry.jpg"] = "set aside";
  expect_finished(b, out, want);
  // The merged copy lies in the recovery folder too but does not count as set aside.
  EXPECT_EQ(out.receipt->set_aside, 1u);
  const auto recovery = std::find_if(b.sent.begin(), b.sent.end(), [](const auto& s) { return s.phase == "recovery"; });
  ASSERT_NE(recovery, b.sent.end());
  // The first status of the phase already knows its total: the merged copy and the blurry file.
  // With the three files of the copy phase that makes the five verified below.
  EXPECT_EQ(recovery->total_files, 2u);
  EXPECT_EQ(b.sent.back().verified_files, 5u);
}

// An arrange function spoils one precondition after the files were added. An empty error in the
// table means that some text must come but its wording is not compared.
TEST(BuildJob, FailuresBeforeThePhasesLeaveTheRunRowAndSayFailed) {
  struct Case {
    const char* name;
    std::function<void(Build&)> arrange;
    std::string error;
    bool row_exists;
  };
  const Case cases[] = {
      {"no library chosen",
       [](Build& b) { ASSERT_TRUE(b.w.db.exec("DELETE FROM settings WHERE key='library'")); },
       std::string(kNoLibraryText), false},
      {"a library folder inside a source",
       [](Build& b) {
         ASSERT_TRUE(db::put_setting(b.w.db, 1, db::kSettingLibrary, b.w.source_folder(1) + "/lib"));
       },
       std::string(library::kInsideSource), false},
      {"a recovery folder that cannot be made keeps the row as it was",
       [](Build& b) {
         // The row stands for an earlier run paused in the verify phase. Its values differ from
         // those of a fresh start, so any change the failed start made to state or phase would
         // show.
         ASSERT_TRUE(b.w.db.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                                 "VALUES (1, '" + b.w.lib().string() + "', 'paused', 'verify', 1, 1)"));
         // The world's library roots made the folder; a file takes its place.
         std::filesystem::remove(b.w.lib() / "_Recovery");
         put(b.w.lib() / "_Recovery", "a file where the folder goes");
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder, database and library of its own, so what one case spoils cannot
    // reach the next.
    test::TempDir dir;
    Build b(dir.path());
    add_three(b.w);
    c.arrange(b);
    const auto out = b.run();
    EXPECT_EQ(out.end, ApplyEnd::failed);
    // This flag tells such an end from a failure inside a phase, where the row is marked failed.
    EXPECT_TRUE(out.before_phases);
    ASSERT_TRUE(out.error);
    if (!c.error.empty()) {
      EXPECT_EQ(*out.error, c.error);
    }
    // The screen hears the end: one last status, failed, with the text.
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(b.sent.back().state, "failed");
    EXPECT_EQ(b.sent.back().error, out.error);
    const auto row = b.row();
    // The first two cases fail with no row written. In the third the inserted row must come back
    // with its paused state, its verify phase and no error.
    EXPECT_EQ(row.has_value(), c.row_exists);
    if (row) {
      EXPECT_EQ(row->state, "paused");
      EXPECT_EQ(row->phase, "verify");
      EXPECT_FALSE(row->error);
    }
    EXPECT_EQ(b.w.column("SELECT count(*) FROM library_files"), std::vector<std::string>{"0"});
  }
}

// Once the phases have begun, a failure is written to the row: state failed, the phase it stopped
// in, and the same text that the outcome and the last status carry.
TEST(BuildJob, PhaseFailuresAreRecordedInTheRunRow) {
  struct Case {
    const char* name;
    std::function<void(Build&)> arrange;
    std::string error;  // "{a}" stands for source a's folder
    std::string phase;
  };
  // Returns an arrange function that adds n kept rows whose source files were never written, named
  // gone0.jpg, gone1.jpg and so on. n is captured by value because the function runs after this
  // call has returned.
  const auto missing = [](int n) {
    return [n](Build& b) {
      for (int i = 0; i < n; ++i) b.w.add("gone" + std::to_string(i) + ".jpg", std::nullopt, {.date = "2021-07-04"});
    };
  };
  const Case cases[] = {
      {"two files that cannot be copied", missing(2),
       "2 file(s) could not be copied; fix and resume: {a}/gone0.jpg: No such file or directory (os error 2); "
       "{a}/gone1.jpg: No such file or directory (os error 2)",
       "copy"},
      {"seven files list only the first five", missing(7),
       "7 file(s) could not be copied; fix and resume: {a}/gone0.jpg: No such file or directory (os error 2); "
       "{a}/gone1.jpg: No such file or directory (os error 2); {a}/gone2.jpg: No such file or directory (os error 2); "
       "{a}/gone3.jpg: No such file or directory (os error 2); {a}/gone4.jpg: No such file or directory (os error 2)",
       "copy"},
      {"a foreign half manifest names the present files in order",
       [](Build& b) {
         // Written before bagit.txt although the message names it second: the order in the text
         // does not follow the order in which the files were made.
         put(b.w.lib() / "manifest.csv", "not ours\n");
         put(b.w.lib() / "bagit.txt", "BagIt-Version: 0.97\n");
       },
       "an incomplete manifest is in the library (bagit.txt, manifest.csv); move it aside and resume", "manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Build b(dir.path());
    add_three(b.w);
    c.arrange(b);
    const auto out = b.run();
    std::string error = c.error;
    // The source folder is known only once the world exists, so the table holds a three-character
    // marker. Each pass replaces one; the case with seven files takes five passes, one for each
    // file it lists.
    for (std::size_t at; (at = error.find("{a}")) != std::string::npos;) error.replace(at, 3, b.w.source_folder(1));
    EXPECT_EQ(out.end, ApplyEnd::failed);
    EXPECT_FALSE(out.before_phases);
    EXPECT_EQ(out.error, error);
    const auto row = b.row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "failed");
    EXPECT_EQ(row->phase, c.phase);
    EXPECT_EQ(row->error, error);
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(b.sent.back().state, "failed");
    EXPECT_EQ(b.sent.back().phase, c.phase);
    EXPECT_EQ(b.sent.back().error, error);
  }
}

TEST(BuildJob, ALightKeyedFileThatCannotBeOpenedFailsTheCopyPhaseUntilResumed) {
  // Most videos are light-keyed: written off as unreadable, such a file
  // would be accounted for while it is in no library.
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  const auto video =
      b.w.add("v.mov", "a readable video", {.light = true, .date = "2021-07-06T10:00:00"});
  b.w.freeze_sources();
  const std::string path = b.w.source_folder(1) + "/v.mov";
  // The refusal lives in this object alone. The file on disk stays readable, so the later run
  // without it can copy the video.
  pm::test::FailingOpenSys refusing(path, EACCES);
  const auto out = b.run(nullptr, &refusing);
  const std::string error = "1 file(s) could not be copied; fix and resume: " + path + ": " + io::os_error_text(EACCES);
  EXPECT_EQ(out.end, ApplyEnd::failed);
  EXPECT_EQ(out.error, error);
  const auto row = b.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(row->phase, "copy");
  const std::string where = " WHERE file_id=" + std::to_string(video);
  // The file is still kept and has no library row, which is what lets the resumed run plan it
  // again.
  EXPECT_EQ(b.w.column("SELECT outcome FROM ledger" + where), std::vector<std::string>{"kept"});
  EXPECT_EQ(b.w.column("SELECT count(*) FROM library_files" + where), std::vector<std::string>{"0"});

  auto want = kThree;
  want["2021/2021-07/v.mov"] = "a readable video";
  expect_finished(b, b.run(), want);
}

// x.jpg has neither a light key nor a BLAKE3, so it cannot be planned. It still counts in the done
// files and bytes; otherwise the progress would stop short of what was handled.
TEST(BuildJob, FilesThatCannotBePlannedCountAsWorkDone) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  b.w.add("x.jpg", "ten bytes!", {.no_hash = true, .date = "2021-07-04T10:00:00"});
  const auto out = b.run();
  ASSERT_EQ(out.end, ApplyEnd::failed);
  ASSERT_FALSE(b.sent.empty());
  const ApplyStatus& last = b.sent.back();
  EXPECT_EQ(last.phase, "copy");
  EXPECT_EQ(last.done_files, 4u);
  EXPECT_EQ(last.done_bytes, 5u + 5 + 7 + 10);
  // Three files copied and read back, one handled without a copy.
  EXPECT_EQ(last.work_total, 2u * (5 + 5 + 7 + 10));
  // That makes 44 of 54: the ten bytes of x.jpg count once as handled, and no read-back follows
  // for them.
  EXPECT_EQ(last.work_done, 2u * (5 + 5 + 7) + 10);
}

TEST(BuildJob, ADoneRunWithItsReceiptIsLeftAlone) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  const auto first = b.run();
  ASSERT_EQ(first.end, ApplyEnd::done) << first.error.value_or("");
  // A value no real clock would write: if the second run touched the row, the 7 would be gone.
  ASSERT_TRUE(b.w.db.exec("UPDATE apply_runs SET updated_at=7"));
  const auto again = b.run();
  EXPECT_EQ(again.end, ApplyEnd::done);
  EXPECT_EQ(again.receipt, first.receipt);
  // A finished job is answered from its stored receipt without a single status.
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.w.column("SELECT updated_at FROM apply_runs"), std::vector<std::string>{"7"});
}

TEST(BuildJob, TheRunRowFixesTheLibraryFolder) {
  test::TempDir dir;
  Build b(dir.path());
  b.w.add("a.jpg", "alpha", {.date = "2021-07-04T10:00:00"});
  CancelFlag pause;
  // The flag is set before the start, so this run writes its row, with the folder chosen at that
  // time, and stops.
  pause.cancel();
  ASSERT_EQ(b.run(&pause).end, ApplyEnd::paused);
  std::filesystem::create_directories(dir / "elsewhere");
  ASSERT_TRUE(db::put_setting(b.w.db, 1, db::kSettingLibrary, (dir / "elsewhere").string()));
  const auto out = b.run();
  // expect_finished looks in the world's library, the folder of the first start, although the
  // setting now names another one.
  expect_finished(b, out, {{"2021/2021-07/a.jpg", "alpha"}});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// The text is compared exactly: only month in lower case goes without an organize plan. Month with
// a capital letter gets a plan just as events does.
TEST(BuildJob, TheLayoutSettingPicksTheRule) {
  struct Case {
    const char* layout;
    bool plan_built;
  };
  for (const auto& c : {Case{"month", false}, Case{"Month", true}, Case{"events", true}}) {
    SCOPED_TRACE(c.layout);
    test::TempDir dir;
    Build b(dir.path());
    // Replaces the month layout that Build has set.
    ASSERT_TRUE(db::put_setting(b.w.db, 1, db::kSettingLayout, c.layout));
    b.w.add("a.jpg", "alpha", {.date = "2021-07-04T10:00:00"});
    const auto out = b.run();
    EXPECT_EQ(out.end, ApplyEnd::done) << out.error.value_or("");
    // Rows in organize_files are the trace of a built plan, so the test compares whether there are
    // any with what the case expects.
    EXPECT_EQ(b.w.column("SELECT count(*) FROM organize_files") != std::vector<std::string>{"0"}, c.plan_built);
  }
}

TEST(BuildJob, APauseInTheCopyPhaseResumesWithTheFilesLeft) {
  test::TempDir dir;
  Build b(dir.path());
  for (int i = 0; i < 6; ++i)
    b.w.add("p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i), {.date = "2021-07-04T10:00:00"});
  b.w.freeze_sources();
  CancelFlag pause;
  // The hook runs before an item is copied. Index 0 passes, and any later item sets the flag;
  // setting it more than once changes nothing.
  const auto first = b.run(&pause, nullptr, [&](std::size_t index) {
    if (index >= 1) pause.cancel();
  });
  ASSERT_EQ(first.end, ApplyEnd::paused) << first.error.value_or("");
  auto row = b.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "paused");
  EXPECT_EQ(row->phase, "copy");
  EXPECT_FALSE(row->error);
  ASSERT_FALSE(b.sent.empty());
  EXPECT_EQ(b.sent.back().state, "paused");
  const auto copied = std::stoi(b.w.column("SELECT count(*) FROM library_files").at(0));
  // Copies already under way may still finish after the flag is set, so the number is bounded and
  // not fixed: at least one file done and at least one left.
  EXPECT_GE(copied, 1);
  EXPECT_LT(copied, 6);
  const double spent = row->elapsed_secs;

  const auto second = b.run();
  std::map<std::string, std::string> all;
  for (int i = 0; i < 6; ++i) all["2021/2021-07/p" + std::to_string(i) + ".jpg"] = "photo " + std::to_string(i);
  expect_finished(b, second, all);
  // The resumed copy phase planned only what was left.
  ASSERT_FALSE(b.sent.empty());
  const auto copy = std::find_if(b.sent.begin(), b.sent.end(), [](const auto& s) { return s.phase == "copy"; });
  ASSERT_NE(copy, b.sent.end());
  // With two files copied before the pause, for example, the first status of the resumed phase
  // must say four, not six.
  EXPECT_EQ(copy->total_files, static_cast<std::uint64_t>(6 - copied));
  EXPECT_GE(b.row()->elapsed_secs, spent);
}

TEST(BuildJob, ElapsedTimeContinuesFromTheRowAndLeavesOutThePause) {
  test::TempDir dir;
  Build b(dir.path());
  b.w.add("a.jpg", "alpha", {.date = "2021-07-04T10:00:00"});
  // Each reading of the clock is one second later.
  const auto ticking = [](std::chrono::steady_clock::time_point from) {
    // The time sits behind a shared pointer so that copies of the clock advance one common time.
    // With a value of its own, each copy would start again from the beginning.
    return [now = std::make_shared<std::chrono::steady_clock::time_point>(from)] {
      *now += std::chrono::seconds(1);
      return *now;
    };
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CancelFlag pause;
  pause.cancel();
  ASSERT_EQ(b.run(&pause, nullptr, {}, ticking(t0)).end, ApplyEnd::paused);
  const double spent = b.row()->elapsed_secs;
  EXPECT_GT(spent, 0.0);
  // The last status and the row may be a few readings apart, and each reading adds a second; hence
  // the tolerance.
  EXPECT_NEAR(b.sent.back().elapsed_secs, spent, 3.0);
  // A day later on the clock: the pause does not count.
  const auto out = b.run(nullptr, nullptr, {}, ticking(t0 + std::chrono::hours(24)));
  ASSERT_EQ(out.end, ApplyEnd::done) << out.error.value_or("");
  ASSERT_FALSE(b.sent.empty());
  EXPECT_GT(b.sent.front().elapsed_secs, spent);
  // The clock has jumped by 86400 seconds. If the pause counted, the first status would lie far
  // beyond 60 seconds over the earlier time.
  EXPECT_LT(b.sent.front().elapsed_secs, spent + 60);
  // Time goes on adding up after the first status. The upper bound below leaves room for many
  // readings but not for the day between the runs.
  EXPECT_GT(b.row()->elapsed_secs, b.sent.front().elapsed_secs);
  EXPECT_LT(b.row()->elapsed_secs, spent + 3600);
}

TEST(BuildJob, APauseBeforeTheManifestsStopsInTheManifestPhase) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  // Every copy was read back as it was written, so the verify phase has no
  // batch to check before: the manifest phase sees the pause.
  CancelFlag pause;
  // The job is set up by hand because Build::run installs its own store callback, and this test
  // needs one that acts on a phase.
  ApplyJobSetup s;
  auto data_roots = new_writable_roots(dir.path());
  ASSERT_TRUE(data_roots);
  s.data_roots = &*data_roots;
  s.db_path = b.db_path;
  s.job_id = 1;
  s.pause = &pause;
  s.sink.store = [&](const ApplyStatus& st) {
    // The flag is set from inside the run as soon as a verify status is stored, so the copy and
    // recovery phases are already over.
    if (st.phase == "verify") pause.cancel();
  };
  const auto out = run_apply_job(s);
  EXPECT_EQ(out.end, ApplyEnd::paused) << out.error.value_or("");
  auto row = b.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->phase, "manifest");
  // The pause is seen before the first manifest is written, so the library holds no partial set
  // that the resume would have to deal with.
  for (auto name : manifest::kManifestNames) EXPECT_FALSE(std::filesystem::exists(b.w.lib() / name)) << name;
  expect_finished(b, b.run(), kThree);
}

TEST(BuildJob, AManifestLeftHalfWrittenByACrashIsCompleted) {
  test::TempDir dir;
  Build b(dir.path());
  add_three(b.w);
  ASSERT_EQ(b.run().end, ApplyEnd::done);
  // Both texts are kept from the finished build, to compare with what the second run writes in
  // their place.
  const auto csv = read(b.w.lib() / "manifest.csv");
  const auto sha = read(b.w.lib() / "manifest-sha256.txt");
  // As a crash between the renames leaves it, before the receipt.
  std::filesystem::remove(b.w.lib() / "manifest.csv");
  std::filesystem::remove(b.w.lib() / "manifest-sha256.txt");
  // The receipt has to go as well: a done run that still has one is left alone, and nothing would
  // be completed. The two manifests not removed stay as the job wrote them, unlike the foreign
  // ones in the failure test above.
  ASSERT_TRUE(b.w.db.exec("UPDATE apply_runs SET state='running', phase='manifest', receipt=NULL"));
  const auto out = b.run();
  expect_finished(b, out, kThree);
  EXPECT_EQ(read(b.w.lib() / "manifest.csv"), csv);
  EXPECT_EQ(read(b.w.lib() / "manifest-sha256.txt"), sha);
}

// Every write of the build fails once, in turn: the build never reports
// success over a failed write, and a resume on the real system finishes
// with everything in place and the sources untouched. Final files that look
// right prove nothing here (an unsynced file reads back whole), so a run
// whose write failed must not end done at all: with ENOSPC nothing here is
// retried, no staged copy offers a fallback, and the clean-up removals whose
// failure is ignored only run after an earlier failure.
TEST(BuildJob, AFailedWriteAtAnyPointIsResumedWithoutLoss) {
  // A first build counts the calls; then one new build for each number fails exactly that call.
  int calls = 0;
  {
    test::TempDir dir;
    Build b(dir.path());
    add_three(b.w);
    // With call number 0 nothing fails, since calls count from 1, and the object only counts.
    test::FailingSys counter(0, 0);
    ASSERT_EQ(b.run(nullptr, &counter).end, ApplyEnd::done);
    calls = counter.calls();
  }
  // A count near zero would mean that the build went around the counter, and the loop below would
  // prove next to nothing.
  ASSERT_GT(calls, 10);
  std::cout << "writes of one build: " << calls << "\n";
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    // Every round needs an untouched world: files left by the round before would change which call
    // has number n.
    test::TempDir dir;
    Build b(dir.path());
    add_three(b.w);
    b.w.freeze_sources();
    test::FailingSys failing(n, ENOSPC);
    const auto out = b.run(nullptr, &failing);
    if (!failing.hit()) {
      // This run made fewer calls than the counted one: nothing failed.
      expect_finished(b, out, kThree);
    } else {
      SCOPED_TRACE("failed " + failing.failed_call());
      EXPECT_EQ(out.end, ApplyEnd::failed);
      ASSERT_TRUE(out.error);
      // Read it as two demands: something was sent, and the last status says failed. The empty
      // check stands first so that back() is not called on an empty list.
      EXPECT_FALSE(b.sent.empty() || b.sent.back().state != "failed") << *out.error;
      // The resume gets no failing system and must complete whatever state the failed call left
      // behind.
      expect_finished(b, b.run(), kThree);
    }
  }
}

TEST(BuildJob, ScratchFilesOfTheJobsSideStoreAreRemoved) {
  test::TempDir dir;
  auto roots = new_writable_roots(dir.path());
  ASSERT_TRUE(roots);
  const auto side = dir / "side";
  // The other jobs below are 14 and 40 because their numbers contain a 4 at the end or at the
  // start: a loose match on the digit would remove their files too.
  const std::string mine = sidestore::store_prefix(4);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {mine + "0.pack.pm-scratch", true},
      {mine + "3.idx.pm-scratch", true},
      {sidestore::store_prefix(14) + "0.pack.pm-scratch", false},  // another job
      {sidestore::store_prefix(40) + "0.idx.pm-scratch", false},
      {mine + "0.pack", false},  // not scratch
      {"notes.txt", false},
  };
  for (const auto& c : cases) put(side / c.name, "x");
  // Only the path of the database is used to find the side folder next to it; no jobs.db exists in
  // this test. The count covers the two scratch files of job 4.
  EXPECT_EQ(remove_side_scratch_files(*roots, dir / "jobs.db", 4), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(side / c.name), !c.removed) << c.name;
  // No side folder: nothing to do.
  test::TempDir empty;
  auto other = new_writable_roots(empty.path());
  ASSERT_TRUE(other);
  // A missing folder gives a count of zero, not an error.
  EXPECT_EQ(remove_side_scratch_files(*other, empty / "jobs.db", 4), 0u);
}

}  // namespace
}  // namespace pm::apply
