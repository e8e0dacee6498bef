// The library build commands on a real AppState, without running a build:
// start_apply's refusals and their order, pause_apply, apply_status from
// the live report or the stored run, the receipt and summary replies, and
// opening the library folder and its manifest through a recording desktop.
// Job threads are refused here, so no start ever builds anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "core/apply/status.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The harness's thread starter fails with this text. Seeing it in a reply therefore proves that
// start_apply got past its other refusals and tried to start a thread.
constexpr const char* kNoThreads = "Resource temporarily unavailable (os error 11)";
// The reply expected from commands that need the connection once a test has poisoned the db slot.
constexpr const char* kDbGone = "The database is unavailable after an error. Restart Photo Marmix.";

// Records what the commands asked of the desktop; a path in `refuse_open`
// has no default handler, and `refuse_reveal` fails every reveal.
class RecordingDesktop : public Desktop {
 public:
  // Fails for any URL and records nothing, so a command that opened one would show up as an error
  // reply.
  Result<void> open_url(const std::string& url) override { return fail("no browser for " + url); }
  Result<void> open_path(const std::string& path) override {
    std::lock_guard lock(mutex_);
    // A refusal returns before the call is recorded, so calls() lists only what succeeded. A
    // refused open followed by a reveal leaves just the reveal entry.
    if (refuse_open.count(path)) return fail("no handler for " + path);
    calls_.push_back("open " + path);
    return {};
  }
  Result<void> reveal(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (refuse_reveal) return fail("no file manager for " + path);
    calls_.push_back("reveal " + path);
    return {};
  }
  // Returns a copy made under the lock, so a test can compare the list without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Both switches are plain fields that the tests set before sending the first command.
  std::set<std::string> refuse_open;
  bool refuse_reveal = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Leaves any lockable slot poisoned: the exception unwinds the stack while the guard is alive, and
// the guard's release during that unwinding marks the slot. The guard needs a name, since an
// unnamed temporary would be released before the throw. The exception is swallowed here so that
// the test can go on.
template <typename Slot>
void poison(Slot& slot) {
  try {
    auto held = slot.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// The state lives in one temporary directory and the library folders in another. The App holds the
// address of the desktop, so the desktop is declared first and destroyed after it.
struct Harness {
  test::TempDir data;
  test::TempDir work;
  RecordingDesktop desktop;
  App app{nullptr, &desktop};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_library_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    // The second argument stands in for starting a thread and returns a failure instead, which is
    // what keeps start_apply from building anything even when every check passes.
    app.manage(test::new_test_state(data, [](std::function<void()>) -> Result<std::thread> {
      return fail(std::string(kNoThreads));
    }));
  }
  AppState& s() { return *app.state(); }
  void exec(const std::string& sql) {
    auto db = lock_db(s());
    ASSERT_TRUE(db) << db.error();
    auto r = (*db)->exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  void choose(const fs::path& folder) {
    auto db = lock_db(s());
    ASSERT_TRUE(db) << db.error();
    // Only the setting of the current job is written; the folder itself is not created, so a test
    // can choose a path that does not exist.
    ASSERT_TRUE(db::put_setting(**db, s().job_id, db::kSettingLibrary, folder.native()));
  }
  // The job's build run, as a build that started in `folder` leaves it.
  void run_row(const fs::path& folder, const std::string& state, const char* receipt = nullptr) {
    auto db = lock_db(s());
    ASSERT_TRUE(db) << db.error();
    // The phase is fixed at 'copy'. The apply_status cases rely on this: a reply saying "verify"
    // can only come from a live report, not from this row.
    auto st = (*db)->prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, elapsed_secs, receipt) "
        "VALUES (?1, ?2, ?3, 'copy', 1, 1, 12.5, ?4)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, s().job_id).bind_text(2, folder.native()).bind_text(3, state);
    // Without a receipt the fourth parameter stays unbound, which SQLite stores as NULL.
    if (receipt) st->bind_text(4, receipt);
    ASSERT_TRUE(st->run());
  }
  // "null", "true", the reply's JSON, or "error: TEXT".
  std::string reply(const std::string& cmd) {
    // Success and failure are folded into one string so that case tables can compare both with a
    // single column. The empty object means this helper suits only commands that need no
    // arguments.
    auto r = d->call(cmd, Json::object());
    return r ? dump_json(*r) : "error: " + r.error();
  }
};

// A non-null flag in a slot is how these tests say that a job is running. The default argument is
// evaluated at each call, so each use gets a flag of its own, and the guard is released on return,
// before any command needs the slot.
void set_slot(JobSlot<CancelFlag>& slot, CancelFlagPtr flag = new_cancel_flag()) {
  auto g = slot.lock();
  ASSERT_TRUE(g);
  **g = std::move(flag);
}

TEST(StartApply, RefusesInOrderAndLeavesTheSlotEmpty) {
  const auto scan = [](Harness& h) {
    auto g = h.s().scan.lock();
    ASSERT_TRUE(g);
    **g = std::make_shared<ScanToken>();
  };
  const auto comparison = [](Harness& h) { set_slot(h.s().analysis); };
  const auto backup = [](Harness& h) { set_slot(h.s().backup); };
  const auto library = [](Harness& h) { h.choose(h.work / "Library"); };
  using Step = std::function<void(Harness&)>;
  // Most rows set up several grounds for refusal at once and expect only the first to be reported.
  // With a scan, a backup and no library, for instance, the answer must be the scan's, neither
  // backup_running nor no_library. Moving a check in start_apply changes which text wins and fails
  // a row here.
  const struct {
    const char* name;
    std::vector<Step> before;
    std::string says;
  } cases[] = {
      {"a poisoned slot before everything", {[](Harness& h) { poison(h.s().apply); }, scan, backup},
       "error: poisoned lock: another task failed inside"},
      {"a scan before a backup and a missing library", {scan, backup},
       "error: Wait for the scan and the comparison to finish."},
      {"a comparison likewise", {comparison, backup}, "error: Wait for the scan and the comparison to finish."},
      {"a backup before a missing library", {backup}, "error: backup_running"},
      {"an unavailable connection before a missing library", {[](Harness& h) { poison(h.s().db); }},
       std::string("error: ") + kDbGone},
      {"a database that cannot answer", {library, [](Harness& h) { h.exec("DROP TABLE apply_runs"); }},
       "error: no such table: apply_runs"},
      {"no library chosen", {}, "error: no_library"},
      {"a thread that cannot start", {library}, std::string("error: ") + kNoThreads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Harness for each case keeps poisoned slots, dropped tables and chosen folders out of
    // the next one.
    Harness h;
    for (const auto& step : c.before) step(h);
    EXPECT_THAT(h.reply("start_apply"), HasSubstr(c.says));
    EXPECT_FALSE(h.s().apply.share()) << "a refused start leaves no build behind";
    // With a poisoned connection lock_db fails, and the fatal assertion below would end the whole
    // test, skipping the cases that follow.
    if (!h.s().db.poisoned()) {
      auto db = lock_db(h.s());
      ASSERT_TRUE(db);
      auto run = (*db)->prepare("SELECT count(*) FROM apply_runs");
      // The dropped table is the one case where there is nothing to count.
      if (run) {
        // A refused start must not leave a run row either, even when it got as far as the thread.
        // Should the query give no row, -1 stands in and fails the comparison.
        EXPECT_EQ(run->query_one([](db::Statement& r) { return r.int64(0); })->value_or(-1), 0);
      }
    }
  }
}

TEST(StartApply, ASecondStartWhileABuildRunsChangesNothing) {
  Harness h;
  // With a library chosen, a missing one cannot be what stops the second start.
  h.choose(h.work / "Library");
  auto running = new_cancel_flag();
  set_slot(h.s().apply, running);
  // Even a scan starting meanwhile does not turn the answer into a refusal.
  {
    auto g = h.s().scan.lock();
    ASSERT_TRUE(g);
    **g = std::make_shared<ScanToken>();
  }
  // The reply itself shows that no start was attempted: an attempt would have met the harness's
  // thread starter and answered its error instead of null.
  EXPECT_EQ(h.reply("start_apply"), "null");
  // Compares pointers, so replacing the running build's flag with a new one would fail, as would
  // emptying the slot.
  EXPECT_EQ(h.s().apply.share(), running);
  EXPECT_FALSE(running->cancelled());
}

TEST(PauseApply, AsksOnlyARunningBuild) {
  const struct {
    const char* name;
    // Each setup returns the flag it put in the slot, so the loop can look at that same object
    // after the command. A null return means there is nothing to look at.
    std::function<CancelFlagPtr(Harness&)> before;  // the running build's flag, if any
    const char* says;
  } cases[] = {
      {"no build", [](Harness&) { return CancelFlagPtr(); }, "false"},
      {"a running build", [](Harness& h) {
         auto f = new_cancel_flag();
         set_slot(h.s().apply, f);
         return f;
       }, "true"},
      {"a poisoned slot", [](Harness& h) {
         // A poisoned slot counts as no running build here: pause_apply answers false, where
         // start_apply reports the poisoned lock as an error.
         poison(h.s().apply);
         return CancelFlagPtr();
       }, "false"},
      // The command never needs the connection.
      {"an unavailable connection", [](Harness& h) {
         poison(h.s().db);
         auto f = new_cancel_flag();
         set_slot(h.s().apply, f);
         return f;
       }, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto flag = c.before(h);
    EXPECT_EQ(h.reply("pause_apply"), c.says);
    if (flag) {
      // Pausing is only a request: the flag is raised but stays in the slot, so the build still
      // counts as running until it stops by itself.
      EXPECT_TRUE(flag->cancelled());
      EXPECT_EQ(h.s().apply.share(), flag) << "the build empties its own slot";
    }
  }
}

TEST(ApplyStatus, LiveReportOrTheStoredRun) {
  // The report differs from the stored rows on purpose: phase "verify" and 3 files done, against
  // 'copy' in run_row. The reply's phase thus tells which of the two was used.
  const auto live = [](Harness& h) {
    auto snapshot = std::make_shared<apply::ApplyStatus>();
    snapshot->state = "running";
    snapshot->phase = "verify";
    snapshot->done_files = 3;
    auto g = h.s().apply_status.lock();
    ASSERT_TRUE(g);
    **g = std::move(snapshot);
  };
  // Fills only the slot and publishes no report, like a build in its first moments.
  const auto build = [](Harness& h) { set_slot(h.s().apply); };
  using Step = std::function<void(Harness&)>;
  // Two rules meet in these rows. The slot decides whether a build runs, so a stored "running"
  // without one is answered as "paused", and a stored "paused" with one as "running". The report
  // counts only while a build runs; otherwise, or when it cannot be read, the stored run supplies
  // the phase.
  const struct {
    const char* name;
    std::vector<Step> before;
    const char* state;  // of the reply; "" for null
    const char* phase = "copy";
  } cases[] = {
      {"no build ever", {}, ""},
      {"a run left running by a closed application", {[](Harness& h) { h.run_row(h.work / "L", "running"); }},
       "paused"},
      {"a paused run", {[](Harness& h) { h.run_row(h.work / "L", "paused"); }}, "paused"},
      {"a failed run", {[](Harness& h) { h.run_row(h.work / "L", "failed"); }}, "failed"},
      {"a build started before it published", {[](Harness& h) { h.run_row(h.work / "L", "paused"); }, build},
       "running"},
      {"the running build's report", {[](Harness& h) { h.run_row(h.work / "L", "running"); }, build, live},
       "running", "verify"},
      {"a report left behind without a build", {[](Harness& h) { h.run_row(h.work / "L", "paused"); }, live},
       "paused"},
      {"an unreadable report while a build runs",
       {[](Harness& h) { h.run_row(h.work / "L", "running"); }, build, [](Harness& h) { poison(h.s().apply_status); }},
       "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& step : c.before) step(h);
    auto r = h.d->call("apply_status", Json::object());
    ASSERT_TRUE(r) << r.error();
    // An empty expected state means the reply must be null, which has no keys to look up, so the
    // remaining checks are skipped.
    if (!*c.state) {
      EXPECT_TRUE(r->is_null()) << dump_json(*r);
      continue;
    }
    EXPECT_EQ((*r)["state"], c.state);
    EXPECT_EQ((*r)["phase"], c.phase);
    if (std::string(c.phase) == "verify") {
      EXPECT_EQ((*r)["done_files"], 3);
    }
  }
  {
    SCOPED_TRACE("an unavailable connection without a build");
    Harness h;
    // With no build running, the answer has to come from the stored run, so losing the connection
    // is reported as an error and not as null.
    poison(h.s().db);
    EXPECT_EQ(h.reply("apply_status"), std::string("error: ") + kDbGone);
  }
}

TEST(ApplyReceipt, TheStoredReceiptUnchanged) {
  // The keys stand in the order the reply must have. The numbers agree with each other: 2 kept, 0
  // set aside and 1 proven copy make 3 files in, and 20 bytes in the library plus 10 freed make 30
  // bytes in.
  const std::string stored =
      R"({"library":"/l","files_in":3,"kept":2,"set_aside":0,"proven_copies":1,"bytes_in":30,"bytes_library":20,)"
      R"("bytes_recovery":0,"bytes_freed":10,"accounted":3,"lost":0,"verified":true,"manifest_path":"/l/manifest.csv",)"
      R"("last_check":{"files":2,"ok":2,"problems":0,"at":1700000000}})";
  // The run column separates a job without any run row from one whose row has a NULL receipt; both
  // answer null. So does a receipt lacking most of its keys, instead of an error. The reordered
  // row shows that the stored text is parsed and written anew, not passed through.
  const struct {
    const char* name;
    bool run;
    const char* receipt;
    std::string says;
  } cases[] = {
      {"no build run", false, nullptr, "null"},
      {"a run without a receipt", true, nullptr, "null"},
      {"a receipt that does not read", true, R"({"library":"/l"})", "null"},
      {"a stored receipt", true, stored.c_str(), stored},
      // Keys in any order are answered in the record's order.
      {"a stored receipt in another key order", true,
       R"({"kept":2,"library":"/l","files_in":3,"set_aside":0,"proven_copies":1,"bytes_in":30,"bytes_library":20,)"
       R"("bytes_recovery":0,"bytes_freed":10,"accounted":3,"lost":0,"verified":true,"manifest_path":"/l/manifest.csv",)"
       R"("last_check":{"at":1700000000,"files":2,"ok":2,"problems":0}})",
       stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.run) h.run_row("/l", "done", c.receipt);
    EXPECT_EQ(h.reply("apply_receipt"), c.says);
  }
}

TEST(ApplySummary, KeysInOrderWithTheJobsLibrary) {
  Harness h;
  // Before anything is chosen or scanned the command still succeeds, with a null library and zero
  // in each count.
  EXPECT_EQ(h.reply("apply_summary"),
            R"({"library":null,"files_in":0,"kept":0,"kept_bytes":0,"set_aside":0,"set_aside_bytes":0,)"
            R"("proven_copies":0,"proven_bytes":0,"merged_copies":0,"merged_bytes":0,"unresolved_groups":0})");
  h.choose("/media/disk/Chosen");
  // The opening brace in the expected text pins library as the first key, with files_in right
  // after it.
  EXPECT_THAT(h.reply("apply_summary"), HasSubstr(R"({"library":"/media/disk/Chosen","files_in":0,)"));
  // Once the build started, its folder is the library whatever the setting says.
  h.run_row("/media/disk/Built", "running");
  EXPECT_THAT(h.reply("apply_summary"), HasSubstr(R"({"library":"/media/disk/Built",)"));
  // Comes last because the commands that need the connection cannot answer after it.
  poison(h.s().db);
  EXPECT_EQ(h.reply("apply_summary"), std::string("error: ") + kDbGone);
}

TEST(OpenLibraryAndManifest, WhatEachSituationOpens) {
  // One expected reply for each command, in the order the loop sends them.
  struct Replies {
    std::string open_library, manifest_path, open_manifest;
  };
  // Paths are worked out from the harness because each case has its own temporary directory. That
  // is also why the expected replies and calls below are functions and not plain values.
  const auto lib = [](Harness& h) { return (h.work / "Library").native(); };
  const auto manifest = [&](Harness& h) { return lib(h) + "/manifest.csv"; };
  const struct {
    const char* name;
    std::function<void(Harness&)> before;
    std::function<Replies(Harness&)> want;
    std::function<std::vector<std::string>(Harness&)> calls;
  } cases[] = {
      {"no library chosen", [](Harness&) {},
       [](Harness&) { return Replies{"error: no_library", "null", "error: no_library"}; },
       [](Harness&) { return std::vector<std::string>{}; }},
      {"a chosen folder the build has not made yet", [&](Harness& h) { h.choose(lib(h)); },
       [](Harness&) {
         // A missing manifest is an ordinary answer for manifest_path, which says null, but an
         // error for open_manifest, which has nothing to open.
         return Replies{"error: The library folder does not exist yet.", "null",
                        "error: The manifest isn't written yet."};
       },
       [](Harness&) { return std::vector<std::string>{}; }},
      {"a chosen path that is a file", [&](Harness& h) { h.choose(h.work.write("Library", "x")); },
       [](Harness&) {
         return Replies{"error: The library folder does not exist yet.", "null",
                        "error: The manifest isn't written yet."};
       },
       [](Harness&) { return std::vector<std::string>{}; }},
      {"a library without its manifest yet",
       [&](Harness& h) {
         h.choose(lib(h));
         fs::create_directories(lib(h));
       },
       [](Harness&) { return Replies{"null", "null", "error: The manifest isn't written yet."}; },
       [&](Harness& h) { return std::vector<std::string>{"open " + lib(h)}; }},
      {"a folder in the manifest's place",
       [&](Harness& h) {
         h.choose(lib(h));
         // Creates Library as well as a directory named manifest.csv inside it. The library opens
         // as usual, while the manifest counts as unwritten because existing at that path is not
         // enough.
         fs::create_directories(manifest(h));
       },
       [](Harness&) { return Replies{"null", "null", "error: The manifest isn't written yet."}; },
       [&](Harness& h) { return std::vector<std::string>{"open " + lib(h)}; }},
      {"a written manifest",
       [&](Harness& h) {
         h.choose(lib(h));
         h.work.write("Library/manifest.csv", "path,size\n");
       },
       [&](Harness& h) { return Replies{"null", dump_json(Json(manifest(h))), "null"}; },
       [&](Harness& h) { return std::vector<std::string>{"open " + lib(h), "open " + manifest(h)}; }},
      {"no program for the manifest shows it in the file manager",
       [&](Harness& h) {
         h.choose(lib(h));
         h.work.write("Library/manifest.csv", "path,size\n");
         // Only the manifest is refused, so the library still opens and the fallback to reveal is
         // seen on its own.
         h.desktop.refuse_open.insert(manifest(h));
       },
       [&](Harness& h) { return Replies{"null", dump_json(Json(manifest(h))), "null"}; },
       [&](Harness& h) {
         // The reveal gets the canonical path, while a plain open gets the path as joined. The two
         // can differ when the temporary directory is reached through a symbolic link.
         return std::vector<std::string>{"open " + lib(h), "reveal " + fs::canonical(manifest(h)).native()};
       }},
      {"neither a program nor a file manager: the reveal's reason",
       [&](Harness& h) {
         h.choose(lib(h));
         h.work.write("Library/manifest.csv", "path,size\n");
         // Refusing both paths shows the difference between the commands: open_library has no
         // fallback and reports the missing handler, while open_manifest goes on to reveal and
         // reports that failure. manifest_path asks nothing of the desktop and still answers.
         h.desktop.refuse_open = {lib(h), manifest(h)};
         h.desktop.refuse_reveal = true;
       },
       [&](Harness& h) {
         return Replies{"error: no handler for " + lib(h), dump_json(Json(manifest(h))),
                        "error: no file manager for " + fs::canonical(manifest(h)).native()};
       },
       [](Harness&) { return std::vector<std::string>{}; }},
      {"the build run's folder over a later setting",
       [&](Harness& h) {
         // Both folders get a manifest, so picking the wrong one would succeed too; only the paths
         // in the replies and calls reveal which was used.
         h.run_row(lib(h), "done");
         h.choose(h.work / "Other");
         h.work.write("Library/manifest.csv", "path,size\n");
         fs::create_directories(h.work / "Other");
         h.work.write("Other/manifest.csv", "path,size\n");
       },
       [&](Harness& h) { return Replies{"null", dump_json(Json(manifest(h))), "null"}; },
       [&](Harness& h) { return std::vector<std::string>{"open " + lib(h), "open " + manifest(h)}; }},
      {"an unavailable connection", [](Harness& h) { poison(h.s().db); },
       [](Harness&) {
         const std::string e = std::string("error: ") + kDbGone;
         return Replies{e, e, e};
       },
       [](Harness&) { return std::vector<std::string>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.before(h);
    // Must follow the setup: some expectations call fs::canonical, which throws for a path that
    // does not exist.
    const Replies want = c.want(h);
    EXPECT_EQ(h.reply("open_library"), want.open_library);
    EXPECT_EQ(h.reply("manifest_path"), want.manifest_path);
    EXPECT_EQ(h.reply("open_manifest"), want.open_manifest);
    // Checked once, after all three commands, so the list also proves their order and that
    // manifest_path opened nothing.
    EXPECT_EQ(h.desktop.calls(), c.calls(h));
  }
}

}  // namespace
}  // namespace pm::app
