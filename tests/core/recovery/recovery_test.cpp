// The recovery folder: steps of merged copies and set-aside assets, their
// records, and the pass that copies them on per-disk writers and records
// every step in order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/library/marker.hpp"
#include "core/recovery/pass.hpp"
#include "core/recovery/set_aside.hpp"
#include "core/recovery/steps.hpp"
#include "core/scan/light_key.hpp"
#include "platform/linux/mountinfo.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/two_disks.hpp"

namespace pm::recovery {
namespace {

using namespace std::chrono_literals;

// Sources "a" (id 1) and "b" (id 2) on disks of their own, a library beside them.
class Recovery : public test::TwoDisks {
 protected:
  // A fatal failure in the base set-up returns from that function alone, so this one has to check
  // for it. Without the check the library would be made on disks that may not be there.
  void SetUp() override {
    TwoDisks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_library(dir_ / "lib");
  }
  // Can be called again in the middle of a test to move on to another library. setup_ keeps a
  // pointer to the member roots_, which is assigned in place, so the pointer stays valid.
  // Everything set on roots_ earlier, such as a write lock, is replaced; hooks and options in
  // setup_ stay as they were.
  void make_library(const std::filesystem::path& at) {
    auto roots = library_writable_roots(at);
    ASSERT_TRUE(roots) << roots.error();
    roots_ = std::move(*roots);
    lib_ = roots_.roots.at(0);
    setup_.roots = &roots_;
    setup_.library_root = lib_;
    setup_.volume_key = [this](std::string_view p) { return mounts_.volume_key(p); };
    setup_.pause = &pause_;
    setup_.on_progress = [this](const RecoveryProgress& p) { progress_.push_back(p); };
  }
  // Writes a source file and its row; light-keyed files get no BLAKE3.
  std::int64_t add(std::int64_t source, const std::string& rel, const std::string& bytes, bool light = false) {
    // Source 1 is disk a; any other id lands on disk b.
    const auto root = dir_ / (source == 1 ? "a" : "b");
    dir_.write(std::filesystem::relative(root / rel, dir_.path()).string(), bytes);
    test::FileRow row;
    row.source_id = source;
    row.rel_path = rel;
    row.size = static_cast<std::int64_t>(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The row gets either a light key or a BLAKE3, not both. That lets a test see whether a pass
    // filled in the missing BLAKE3.
    if (light)
      row.light_key = read::format_light_key(bytes.size(), {data, bytes.size()}, std::nullopt);
    else
      row.blake3 = hash::blake3_hex(bytes);
    return test::add_file(db_, row);
  }
  // Files that carry the same asset id form one asset, such as a photo and its clip. Stepping the
  // primary then takes in the other members.
  void set_asset(std::int64_t file, std::int64_t asset) {
    auto st = db_.prepare("UPDATE files SET asset_id=?2 WHERE id=?1");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind(1, file).bind(2, asset).run());
  }
  // Reads the first column of each row as text, so counts and ids are compared as strings such as
  // "5". The order is whatever the query asks for; a test that depends on it needs an ORDER BY.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto walked = st->for_each_row([&](db::Statement& s) { out.emplace_back(s.text(0)); });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }
  // Runs a pass for job 1 with setup_ as it stands at the call, so a test changes hooks, flag or
  // library beforehand.
  Result<PassEnd> run(std::vector<RecoveryItem> items) { return run_recovery_pass(db_, 1, setup_, items); }

  WritableRoots roots_;
  std::filesystem::path lib_;
  CancelFlag pause_;
  // Holds plain pointers to the roots and the pause flag, and at times to a test's own flag or
  // system double. What it points at must outlive each run.
  RecoveryPassSetup setup_;
  // Grows across passes until a test clears it.
  std::vector<RecoveryProgress> progress_;
};

TEST_F(Recovery, MergedCopySteps) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> arrange;  // gives the file id to step
    std::string reason;                     // of a step that needs no copy; empty: a copy
    std::optional<std::string> path;
  };
  // The arrange functions capture this pointer by reference. The loop aims it at the planner of
  // the current case before it calls arrange, so the case that edits the planner reaches the right
  // one.
  Planner* planner = nullptr;
  const Case cases[] = {
      {"already in the library",
       [&] {
         const auto id = add(1, "m1.jpg", "merged one");
         test::add_ledger(db_, 1, id, "merged_into", 1);
         EXPECT_TRUE(db::insert_library_file(db_, 1, id, "_Recovery/a/m1.jpg", std::string(64, 'a'), 10));
         return id;
       },
       std::string(kAlreadyInRecovery), "_Recovery/a/m1.jpg"},
      {"planned earlier in this phase",
       [&] {
         const auto id = add(1, "m2.jpg", "merged two");
         test::add_ledger(db_, 1, id, "merged_into", 1);
         // The entry lives in the planner's memory and not in the database. Although the ledger
         // says merged_into, the entry alone turns the step into one without a copy, and since
         // nothing is recorded yet the outcome has no path.
         planner->planned[id] = "_Recovery/a/m2.jpg";
         return id;
       },
       std::string(kNotAMergedCopy), std::nullopt},
      {"no ledger row", [&] { return add(1, "m3.jpg", "three"); }, std::string(kNotAMergedCopy), std::nullopt},
      {"kept, not merged",
       [&] {
         const auto id = add(1, "m4.jpg", "four");
         test::add_ledger(db_, 1, id, "kept");
         return id;
       },
       std::string(kNotAMergedCopy), std::nullopt},
      {"a merged copy to make",
       [&] {
         // Shows how a destination is built: recovery folder, name of the source folder, then the
         // path within the source, so sub/m5.jpg of b becomes _Recovery/b/sub/m5.jpg.
         const auto id = add(2, "sub/m5.jpg", "five");
         test::add_ledger(db_, 1, id, "merged_into", 1);
         return id;
       },
       "", "_Recovery/b/sub/m5.jpg"},
  };
  for (const Case& c : cases) {
    // A new planner for each case keeps an entry planned in one case from affecting the next.
    auto p = Planner::create(db_, 1, lib_);
    ASSERT_TRUE(p) << p.error();
    planner = &*p;
    const auto id = c.arrange();
    auto step = recovery_step(*p, db_, 1, roots_, id);
    ASSERT_TRUE(step) << c.name << ": " << step.error();
    // An empty reason means the step must be a copy. It is checked for its destination and for
    // being marked as a merged copy, and the outcome checks below are skipped, since a copy step
    // has no outcome yet.
    if (c.reason.empty()) {
      const auto* copy = std::get_if<CopyStep>(&*step);
      ASSERT_NE(copy, nullptr) << c.name;
      EXPECT_EQ(copy->copy.dest_path, c.path) << c.name;
      EXPECT_TRUE(copy->copy.merged_copy) << c.name;
      continue;
    }
    const auto* done = std::get_if<DoneStep>(&*step);
    ASSERT_NE(done, nullptr) << c.name;
    EXPECT_EQ(done->outcome.reason, c.reason) << c.name;
    EXPECT_EQ(done->outcome.library_path, c.path) << c.name;
    EXPECT_FALSE(done->outcome.copied) << c.name;
  }
  auto p = Planner::create(db_, 1, lib_);
  ASSERT_TRUE(p);
  // An id without a file row is an error, unlike a file without a ledger row, which gives a
  // finished step with a reason.
  auto missing = recovery_step(*p, db_, 1, roots_, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no file 999 in job 1");
  // Nothing was written for the steps that need no copy.
  EXPECT_FALSE(std::filesystem::exists(lib_ / "_Recovery/a"));
}

TEST_F(Recovery, RecordStepWritesTheLedger) {
  const auto kept = add(1, "k.jpg", "kept");
  const auto aside = add(1, "s.jpg", "aside");
  // Light-keyed, because a failed read is recorded as unreadable for that kind of file.
  const auto bad = add(1, "u.jpg", "unreadable", true);
  struct Case {
    const char* name;
    RecoveryStep step;
    std::string reason;
    std::optional<std::string> ledger;  // outcome|reason; none: no row
  };
  const Case cases[] = {
      {"done writes nothing", DoneStep{StepOutcome{"x", std::nullopt, kept, 0, false}}, "x", std::nullopt},
      {"set aside", SetAsideStep{kept, "_Recovery/a/s.jpg", aside}, std::string(kAlreadyInRecovery),
       "set_aside|set aside: kept in the recovery folder"},
      {"read failed", ReadFailedStep{"gone", bad}, "unreadable: gone",
       "unreadable|read failed while copying to the recovery folder: gone"},
  };
  for (const Case& c : cases) {
    auto out = record_step(db_, 1, c.step);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->reason, c.reason) << c.name;
  }
  // The first case leaves no row, so two remain. Sorting by file id puts the set-aside file before
  // the unreadable one, as they were added in that order.
  EXPECT_EQ(column("SELECT outcome || '|' || reason FROM ledger ORDER BY file_id"),
            (std::vector<std::string>{*cases[1].ledger, *cases[2].ledger}));
  // A copy step on its own does not say how the copy went. Planner::record takes the result of the
  // copying as well, so record_step refuses this kind instead of recording a copy that may not
  // exist.
  RecoveryCopy copy;
  auto refused = record_step(db_, 1, CopyStep{copy});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a copy step is recorded by Planner::record");
}

TEST_F(Recovery, ListMergedCopiesInSourceOrder) {
  auto none = list_merged_copies(db_, 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Added in an order that differs from the expected one: the list goes by source first and by
  // path within it, so m.jpg and z.jpg of a come before a.jpg of b.
  const auto b1 = add(2, "a.jpg", "b one");
  const auto a2 = add(1, "z.jpg", "a two");
  const auto a1 = add(1, "m.jpg", "a one");
  const auto placed = add(1, "c.jpg", "placed");
  for (auto id : {b1, a2, a1, placed}) test::add_ledger(db_, 1, id, "merged_into", 1);
  // A library row means the copy is already made, so this file drops out of the list even though
  // its ledger row still says merged_into.
  ASSERT_TRUE(db::insert_library_file(db_, 1, placed, "_Recovery/a/c.jpg", std::string(64, 'c'), 6));
  auto list = list_merged_copies(db_, 1);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::int64_t> ids;
  for (const auto& m : *list) ids.push_back(m.file_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a1, a2, b1}));
}

TEST_F(Recovery, PassCopiesRecordsAndReadsBack) {
  struct Case {
    const char* name;
    bool light;
    bool earlier_copy;  // an identical file already lies at the destination
  };
  const Case cases[] = {
      {"a merged copy is copied, its ledger row unchanged", false, false},
      {"a light-keyed file gets the BLAKE3 of its copy", true, false},
      {"an identical earlier copy is taken over and still read back", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives each case a destination of its own in the shared library, so one case's
    // copy is not found by the next.
    const std::string rel = "c" + std::to_string(n++) + ".jpg";
    const std::string bytes = std::string(c.name) + " bytes";
    const auto id = add(1, rel, bytes, c.light);
    test::add_ledger(db_, 1, id, "merged_into", 1);
    // Puts the same bytes at the destination before the pass, as an interrupted run could have
    // left them: the file is there but no library row is.
    if (c.earlier_copy) dir_.write("lib/_Recovery/a/" + rel, bytes);
    freeze_sources();
    auto end = run({{id, bytes.size(), true}});
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, PassEnd::finished);
    const std::string where = " WHERE file_id=" + std::to_string(id);
    EXPECT_EQ(dir_.read("lib/_Recovery/a/" + rel), bytes);
    EXPECT_EQ(column(("SELECT dest_path FROM library_files" + where).c_str()),
              std::vector<std::string>{"_Recovery/a/" + rel});
    // A merged copy keeps its outcome and target; being copied is recorded in library_files
    // instead.
    EXPECT_EQ(column(("SELECT outcome || ' ' || target_file_id FROM ledger" + where).c_str()),
              std::vector<std::string>{"merged_into 1"});
    // The read-back result is expected for the earlier copy too, which this pass did not write
    // itself.
    EXPECT_EQ(column(("SELECT ok FROM library_verified" + where).c_str()), std::vector<std::string>{"1"});
    // For the light-keyed case this column was empty before the pass, so the value must come from
    // the copying. For the others it must be unchanged.
    EXPECT_EQ(column(("SELECT blake3 FROM files WHERE id=" + std::to_string(id)).c_str()),
              std::vector<std::string>{hash::blake3_hex(bytes)});
  }
  // The recovery folder carries its own marker.
  const std::string marker = dir_.read("lib/_Recovery/" + std::string(kFolderMarkerName));
  EXPECT_NE(marker.find("\"role\": \"recovery\""), std::string::npos) << marker;
}

TEST_F(Recovery, EarlierCopyIsFoundNotRewritten) {
  const std::string bytes = "earlier";
  const auto id = add(1, "e.jpg", bytes);
  test::add_ledger(db_, 1, id, "merged_into", 1);
  const auto at = dir_.write("lib/_Recovery/a/e.jpg", bytes);
  struct stat before {};
  // Inode and modification time are taken before and after. A copy written beside the file and
  // renamed over it would change the inode, and a rewrite in place would change the time.
  ASSERT_EQ(::stat(at.c_str(), &before), 0);
  auto p = Planner::create(db_, 1, lib_);
  ASSERT_TRUE(p);
  auto step = recovery_step(*p, db_, 1, roots_, id);
  ASSERT_TRUE(step) << step.error();
  // A reference into step, so step has to stay alive until the copy is recorded.
  auto& copy = std::get<CopyStep>(*step).copy;
  // The earlier file is hashed when the step is made, before any copying. The recording below then
  // reports it as found, with no bytes copied.
  EXPECT_EQ(copy.existing_blake3, hash::blake3_hex(bytes));
  hashio::ZipArchiveCache zip;
  auto recorded = p->record(db_, 1, roots_, copy, copy_to_recovery(copy, roots_, zip, nullptr));
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->outcome.reason, kFoundFromEarlierRun);
  EXPECT_EQ(recorded->outcome.bytes_copied, 0u);
  EXPECT_FALSE(recorded->outcome.copied);
  EXPECT_EQ(column("SELECT dest_path FROM library_files"), std::vector<std::string>{"_Recovery/a/e.jpg"});
  struct stat after {};
  ASSERT_EQ(::stat(at.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Recovery, StepsAreRecordedInOrderAcrossTwoDisks) {
  // Set-aside primaries without ledger rows: each one's row is inserted
  // when its step is recorded, so the rows' ids give the recording order.
  const auto keeper = add(2, "keeper.jpg", "kept");
  std::vector<RecoveryItem> items;
  std::vector<std::int64_t> ids;
  // Even items lie on disk a and odd ones on b. Item 3 needs no copy, so a has the copies 0, 2 and
  // 4 and b has 1 and 5, which makes five in all.
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = "file " + std::to_string(i);
    const auto id = add(i % 2 == 0 ? 1 : 2, "f" + std::to_string(i) + ".jpg", bytes);
    if (i == 3) test::add_ledger(db_, 1, id, "duplicate_of", keeper);  // needs no copy
    items.push_back({id, bytes.size(), false});
    ids.push_back(id);
  }
  freeze_sources();
  // Disk a's first copy waits until disk b's copies are in the recovery
  // folder, so those finish first; the records must still follow the steps.
  std::atomic<bool> b_first{false};
  // The hook runs on a writer thread while the test waits in run(), which is why b_first is
  // atomic.
  setup_.before_item = [&](std::size_t i) {
    if (i != 0) return;
    const auto b_written = [&] {
      return std::filesystem::exists(lib_ / "_Recovery/b/f1.jpg") &&
             std::filesystem::exists(lib_ / "_Recovery/b/f5.jpg");
    };
    // The wait ends after about ten seconds, 1000 turns of 10 ms. If the disks were served one
    // after the other, the test would fail at the check of b_first and not hang.
    for (int w = 0; w < 1000 && !b_written(); ++w) std::this_thread::sleep_for(10ms);
    b_first = b_written();
  };
  auto end = run(items);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, PassEnd::finished);
  EXPECT_TRUE(b_first.load()) << "disk b's copies did not finish before disk a's first";
  std::vector<std::string> want;
  // Item 3 is left out: its row says duplicate_of and was there before the pass. The other five
  // must appear in item order although f1 and f5 were written before f0.
  for (int i : {0, 1, 2, 4, 5}) want.push_back(std::to_string(ids[static_cast<std::size_t>(i)]));
  EXPECT_EQ(column("SELECT file_id FROM ledger WHERE outcome='set_aside' ORDER BY id"), want);
  EXPECT_EQ(column("SELECT count(*) FROM library_files"), std::vector<std::string>{"5"});
  ASSERT_FALSE(progress_.empty());
  // The total counts the files to copy, 5, and not the 6 items given.
  EXPECT_EQ(progress_.front().total_files, 5u);
  EXPECT_EQ(progress_.back().done_files, 5u);
  EXPECT_EQ(progress_.back().verified_files, 5u);
}

TEST_F(Recovery, PassEdgeCases) {
  struct Case {
    const char* name;
    int files;
    int failing_item;  // -1: none; else that item names a missing file
    int pause_at;      // -1: no pause; else the copy index that pauses
    Result<PassEnd> want;
    std::size_t recorded;  // library_files rows after the pass
  };
  // In the first case item 4 has no file row, so the four items before it are recorded and item 5
  // is not reached. In the last case items 0, 1 and 2 have been taken when the pause comes. They
  // are finished and recorded, which gives 3, and items 3 to 5 are left for later.
  const Case cases[] = {
      {"the fifth item's step fails after four are copied", 6, 4, -1, fail("no file 999 in job 1"), 4},
      {"nothing to copy starts no writer", 0, -1, -1, PassEnd::finished, 0},
      {"a pause keeps what was written", 6, -1, 2, PassEnd::paused, 3},
  };
  int run_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own library, so no file of an earlier case lies at a destination.
    make_library(dir_ / ("lib" + std::to_string(run_no)));
    // The counts below look at whole tables, so rows of the previous case have to go. Clearing at
    // the start also keeps the rows of the last case for the resume after the loop.
    auto clear = db_.exec("DELETE FROM library_files; DELETE FROM library_verified; DELETE FROM ledger");
    ASSERT_TRUE(clear) << clear.error();
    progress_.clear();
    // A cancelled flag would pause the next case at once, so each case has a new one.
    CancelFlag pause;
    setup_.pause = &pause;
    setup_.options.workers = 2;
    std::vector<RecoveryItem> items;
    for (int i = 0; i < c.files; ++i) {
      if (i == c.failing_item) {
        items.push_back({999, 1, true});
        continue;
      }
      const std::string bytes = "run " + std::to_string(run_no) + " file " + std::to_string(i);
      const auto id = add(i % 2 == 0 ? 1 : 2, "r" + std::to_string(run_no) + "_" + std::to_string(i) + ".jpg", bytes);
      test::add_ledger(db_, 1, id, "merged_into", 1);
      items.push_back({id, bytes.size(), true});
    }
    freeze_sources();
    // The pausing copy of disk a comes while disk b's writer holds an item:
    // it waits until that writer has taken one, so the pause cannot come
    // before disk b starts.
    std::atomic<bool> b_holds{false};
    setup_.before_item = [&](std::size_t i) {
      if (c.pause_at < 0) return;
      if (static_cast<int>(i) == c.pause_at) {
        for (int w = 0; w < 1000 && !b_holds.load(); ++w) std::this_thread::sleep_for(10ms);
        pause.cancel();
      }
      // Set before the wait below. If it came after, this writer and the pausing one would wait
      // for each other until their time ran out.
      if (i % 2 == 1) b_holds.store(true);
      // Disk b's writer keeps its item until the pause is set, so it cannot finish item 1 and take
      // item 3 as well. Without this the number of recorded files would depend on timing.
      for (int w = 0; i % 2 == 1 && w < 1000 && !pause.cancelled(); ++w) std::this_thread::sleep_for(10ms);
    };
    auto end = run(items);
    EXPECT_EQ(end.has_value(), c.want.has_value());
    if (end && c.want) {
      EXPECT_EQ(*end, *c.want);
    } else if (!end && !c.want) {
      EXPECT_EQ(end.error(), c.want.error());
    }
    EXPECT_EQ(column("SELECT file_id FROM library_files").size(), c.recorded);
    // Progress is reported even when there is nothing to copy, with a total of 0.
    ASSERT_FALSE(progress_.empty());
    if (c.files == 0) {
      EXPECT_EQ(progress_.front().total_files, 0u);
    }
    ++run_no;
  }
  // After the pause the next pass makes steps for the rest and completes.
  auto rest = list_merged_copies(db_, 1);
  ASSERT_TRUE(rest) << rest.error();
  // The last case had six merged copies and recorded three. Ledger rows of the earlier cases were
  // deleted, so they do not show up here.
  EXPECT_EQ(rest->size(), 3u);
  std::vector<RecoveryItem> items;
  for (const auto& m : *rest) items.push_back({m.file_id, static_cast<std::uint64_t>(m.size), true});
  // The flag and the hook of the last case refer to variables of the loop body that no longer
  // exist. Both are replaced before the next run.
  CancelFlag fresh;
  setup_.pause = &fresh;
  setup_.before_item = {};
  auto end = run(items);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, PassEnd::finished);
  // Three from the paused pass and three from this one.
  EXPECT_EQ(column("SELECT file_id FROM library_files").size(), 6u);
}

TEST_F(Recovery, SeekBoundLibraryDiskReadsOneFileAtATimeUnderTheLock) {
  // The library lies on disk a, which also holds a source and spins.
  make_library(dir_ / "a/lib");
  auto st = db_.prepare("UPDATE sources SET disk_medium='hdd' WHERE id=1");
  ASSERT_TRUE(st->run());
  // Set after make_library, which replaces roots_ and would drop the lock.
  roots_.write_lock = std::make_shared<std::mutex>();
  // Gives the library the same volume key as source a, so the pass can tell that reading and
  // writing share one disk.
  setup_.library_volume = {mounts_.volume_key((dir_ / "a").native()), true};
  setup_.reader.serial_batch_bytes = 1;  // one file per batch
  std::vector<RecoveryItem> items;
  for (int i = 0; i < 5; ++i) {
    const std::string bytes = "spinning " + std::to_string(i);
    const auto id = add(1, "s" + std::to_string(i) + ".jpg", bytes);
    test::add_ledger(db_, 1, id, "merged_into", 1);
    items.push_back({id, bytes.size(), true});
  }
  before_[dir_ / "a"] = test::snapshot(dir_ / "a");
  std::atomic<int> in_flight{0}, most{0};
  // Counts how many items are being handled at once and keeps the highest number. The 20 ms pause
  // gives a second writer, if there were one, time to overlap.
  setup_.before_item = [&](std::size_t) {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --in_flight;
  };
  std::vector<std::size_t> batches;
  std::vector<bool> locked;
  setup_.on_read_batch = [&](std::size_t files) {
    batches.push_back(files);
    // The lock is tried from another thread, because calling try_lock on a std::mutex the calling
    // thread already holds is undefined. A failed try means the pass holds the lock during the
    // read; a successful one is undone at once so the pass can go on.
    locked.push_back(!std::async(std::launch::async, [&] {
                        const bool got = roots_.write_lock->try_lock();
                        if (got) roots_.write_lock->unlock();
                        return got;
                      }).get());
  };
  auto end = run(items);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(most.load(), 1) << "the shared disk served two writers";
  // Each file is longer than the limit of one byte, so every batch closes after a single file:
  // five batches of one.
  EXPECT_EQ(batches, std::vector<std::size_t>(5, 1));
  EXPECT_EQ(locked, std::vector<bool>(5, true));
  before_.erase(dir_ / "a");  // the library lies on it; the source files are checked below
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dir_.read("a/s" + std::to_string(i) + ".jpg"), "spinning " + std::to_string(i));
}

TEST_F(Recovery, SetAsideAssets) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> arrange;  // gives the primary
    std::string error;                      // empty: steps
    std::vector<std::string> steps;         // per member: "copy <dest>", "done <reason>", "aside <path>"
  };
  int n = 0;
  // The running number gives the members different bytes, so a member counts as a duplicate
  // through its ledger row and not by chance.
  const auto member = [&](std::int64_t asset, const std::string& rel) {
    const auto id = add(1, rel, "asset bytes " + std::to_string(n++));
    set_asset(id, asset);
    return id;
  };
  const Case cases[] = {
      {"a primary kept for two duplicates is refused",
       [&] {
         const auto p = member(10, "p10.jpg");
         for (int i = 0; i < 2; ++i)
           test::add_ledger(db_, 1, add(2, "d" + std::to_string(i) + ".jpg", "d"), "duplicate_of", p);
         return p;
       },
       "is the kept copy of 2 other file(s); it is never set aside", {}},
      {"a member that duplicates a kept file needs no copy",
       [&] {
         const auto p = member(11, "p11.jpg");
         test::add_ledger(db_, 1, member(11, "p11.mov"), "duplicate_of", 1);
         return p;
       },
       "",
       {"copy _Recovery/a/p11.jpg", "done byte-identical to a kept file; no copy needed"}},
      {"a member already in the recovery folder",
       [&] {
         const auto p = member(12, "p12.jpg");
         const auto m = member(12, "p12.mov");
         // The recorded path need not match the name the member would get now. The step takes over
         // old.mov as it stands and does not plan p12.mov.
         EXPECT_TRUE(db::insert_library_file(db_, 1, m, "_Recovery/a/old.mov", std::string(64, 'e'), 3));
         return p;
       },
       "",
       {"copy _Recovery/a/p12.jpg", "aside _Recovery/a/old.mov"}},
      {"a member among the kept files stops the phase",
       [&] {
         const auto p = member(13, "p13.jpg");
         const auto m = member(13, "p13.mov");
         // A library path outside _Recovery means the file was placed as a kept one. Setting its
         // asset aside would contradict that, so the whole call fails and gives no steps.
         EXPECT_TRUE(db::insert_library_file(db_, 1, m, "2020/p13.mov", std::string(64, 'f'), 3));
         return p;
       },
       "is in the library as a kept file (2020/p13.mov)", {}},
      {"names differing in case get a number",
       [&] {
         // Q.jpg and q.JPG are two files on Linux but would be one on a file system that ignores
         // case. The second gets " (2)" before its extension and keeps its own letters.
         const auto p = member(14, "Q.jpg");
         member(14, "q.JPG");
         return p;
       },
       "",
       {"copy _Recovery/a/Q.jpg", "copy _Recovery/a/q (2).JPG"}},
  };
  for (const Case& c : cases) {
    auto planner = Planner::create(db_, 1, lib_);
    ASSERT_TRUE(planner);
    // arrange runs as an argument, so its rows are in place before apply_file looks at them. The
    // id it gives is the primary's; the other members are found through the asset.
    auto steps = apply_file(*planner, db_, 1, roots_, c.arrange());
    if (!c.error.empty()) {
      ASSERT_FALSE(steps) << c.name;
      EXPECT_NE(steps.error().find(c.error), std::string::npos) << c.name << ": " << steps.error();
      continue;
    }
    ASSERT_TRUE(steps) << c.name << ": " << steps.error();
    std::vector<std::string> got;
    for (const auto& s : *steps) {
      // A step holds one kind at a time, so at most one of these lines adds an entry. A kind not
      // listed here would add none and show up as a missing entry in the comparison.
      if (const auto* copy = std::get_if<CopyStep>(&s)) got.push_back("copy " + copy->copy.dest_path);
      if (const auto* done = std::get_if<DoneStep>(&s)) got.push_back("done " + done->outcome.reason);
      if (const auto* aside = std::get_if<SetAsideStep>(&s)) got.push_back("aside " + aside->target_path);
    }
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

TEST_F(Recovery, ASetAsideFileThatCannotBeOpenedStopsThePassAndIsCopiedOnResume) {
  // A light-keyed member, the one kind a failed read records as unreadable:
  // a failed open must stop the pass instead.
  for (const int err : {EACCES, EBUSY, EMFILE, ENOMEM}) {
    SCOPED_TRACE(testing::Message() << "errno " << err);
    // The error number goes into the name and the asset id, so the rounds share one library
    // without touching each other's files.
    const std::string rel = "p" + std::to_string(err) + ".jpg";
    const std::string bytes = "set aside " + std::to_string(err);
    const auto id = add(1, rel, bytes, /*light=*/true);
    set_asset(id, 100 + err);
    freeze_sources();
    const std::string path = (disk(1) / rel).string();
    // Refuses to open this one path with the given error.
    test::FailingOpenSys failing(path, err);
    setup_.sys = &failing;
    auto end = run({{id, bytes.size(), false}});
    // Cleared before the checks: a failing ASSERT leaves the test at once, and setup_ would still
    // point at the local double. Null means the real system.
    setup_.sys = nullptr;
    ASSERT_FALSE(end) << "the pass went on past a file it could not open";
    EXPECT_NE(end.error().find(io::os_error_text(err)), std::string::npos) << end.error();
    // A busy file is tried six times before the pass gives up, since that state may pass. The
    // other errors are taken as final at the first refusal.
    EXPECT_EQ(failing.refused(), err == EBUSY ? 6 : 1);
    const std::string where = " WHERE file_id=" + std::to_string(id);
    // A ledger or library row written here would make the file look dealt with although no copy
    // exists. With neither, the second run treats it as new.
    EXPECT_TRUE(column(("SELECT outcome FROM ledger" + where).c_str()).empty());
    EXPECT_TRUE(column(("SELECT dest_path FROM library_files" + where).c_str()).empty());

    auto again = run({{id, bytes.size(), false}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, PassEnd::finished);
    EXPECT_EQ(dir_.read("lib/_Recovery/a/" + rel), bytes);
    EXPECT_EQ(column(("SELECT outcome FROM ledger" + where).c_str()), std::vector<std::string>{"set_aside"});
  }
}

TEST_F(Recovery, AFailingCallNeverPassesForSuccess) {
  // Two merged copies on two disks and a set-aside asset of two members.
  std::vector<RecoveryItem> items;
  std::map<std::string, std::string> want;  // dest_path -> bytes
  const auto keeper = add(2, "keeper.jpg", "the kept file");
  const auto primary = add(1, "asset/p.jpg", "primary bytes");
  const auto member = add(1, "asset/p.mov", "member bytes");
  set_asset(primary, 7);
  set_asset(member, 7);
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = "merged " + std::to_string(i);
    const auto id = add(i + 1, "m" + std::to_string(i) + ".jpg", bytes);
    test::add_ledger(db_, 1, id, "merged_into", keeper);
    want[(i == 0 ? "_Recovery/a/m0.jpg" : "_Recovery/b/m1.jpg")] = bytes;
  }
  want["_Recovery/a/asset/p.jpg"] = "primary bytes";
  want["_Recovery/a/asset/p.mov"] = "member bytes";
  // Lists the primary alone, with the size of the whole asset: 13 bytes for p.jpg and 12 for p.mov
  // make 25.
  items.push_back({primary, 25, false});
  const auto merged = list_merged_copies(db_, 1);
  ASSERT_TRUE(merged) << merged.error();
  for (const auto& m : *merged) items.push_back({m.file_id, static_cast<std::uint64_t>(m.size), true});
  freeze_sources();
  for (const int err : {EIO, ENOSPC}) {
    // Each round fails one system call, the first, then the second, and so on. The loop has no
    // upper bound; it ends with the round in which the pass makes fewer calls than the number to
    // fail.
    for (int call = 1;; ++call) {
      SCOPED_TRACE(testing::Message() << "errno " << err << ", call " << call);
      const std::string name = "lib_" + std::to_string(err) + "_" + std::to_string(call);
      std::filesystem::create_directories(dir_ / name);
      make_library(dir_ / name);
      // The merged_into rows stay, because they are what makes the two merged files eligible for a
      // copy. The set_aside rows go, so the asset is stepped anew into the new library.
      ASSERT_TRUE(db_.exec("DELETE FROM library_files; DELETE FROM library_verified; "
                           "DELETE FROM ledger WHERE outcome<>'merged_into'"));
      test::FailingSys failing(call, err);
      setup_.sys = &failing;
      auto end = run(items);
      setup_.sys = nullptr;
      // No success while a call it needed failed: a failed write is either
      // the pass's error or leaves nothing recorded under its name.
      auto rows = db_.prepare("SELECT dest_path, blake3 FROM library_files");
      ASSERT_TRUE(rows);
      std::size_t recorded = 0;
      ASSERT_TRUE(rows->for_each_row([&](db::Statement& r) {
        ++recorded;
        const std::string dest(r.text(0));
        // A row may not claim more than the disk holds: the file under the recorded name must hash
        // to the recorded value, even when the pass itself ended in an error.
        EXPECT_EQ(hash::blake3_hex(dir_.read(name + "/" + dest)), r.text(1)) << dest;
      }));
      // Some failed calls may not stop the pass. If it reports an end without error, all four
      // files must be recorded.
      if (end) {
        EXPECT_EQ(recorded, want.size()) << "a finished pass left files out";
      }
      // A rerun on the real system completes and leaves no partial file.
      auto again = run(items);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, PassEnd::finished);
      for (const auto& [dest, bytes] : want) EXPECT_EQ(dir_.read(name + "/" + dest), bytes) << dest;
      // Looks through the whole library, so a temporary file left by the failed pass is noticed in
      // any folder.
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / name))
        EXPECT_FALSE(e.path().native().ends_with(".partial")) << e.path();
      // Checked last, so the round in which no call failed goes through all the checks as well.
      if (!failing.hit()) break;
    }
  }
}

}  // namespace
}  // namespace pm::recovery
