// The copy pipeline: writers per source disk, results recorded in plan
// order on the calling thread, pause and fatal errors, the memory gate.
#include "core/apply/pipeline.hpp"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/library/copy.hpp"
#include "platform/linux/mountinfo.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/two_disks.hpp"

namespace pm::apply {
namespace {

using namespace std::chrono_literals;

TEST(SplitWorkersAcrossDisks, SharesTheWritersOut) {
  struct Case {
    const char* name;
    std::vector<GroupDemand> groups;
    std::uint64_t total;
    std::vector<std::uint64_t> want;
  };
  constexpr std::uint64_t GB = 1'000'000'000;
  const Case cases[] = {
      {"one uncapped group of 10 items", {{std::nullopt, 10, 10}}, 4, {4}},
      {"two seek-bound disks and a fast one, heaviest first",
       {{2, 10, 5 * GB}, {2, 10, 1 * GB}, {std::nullopt, 10, 3 * GB}},
       4,
       {2, 1, 1}},
      {"a single item gets a single writer", {{std::nullopt, 1, 5}}, 4, {1}},
      {"five groups get one each, above the total", {{{}, 3, 1}, {{}, 3, 1}, {{}, 3, 1}, {{}, 3, 1}, {{}, 3, 1}}, 4,
       {1, 1, 1, 1, 1}},
      {"a one-item seek-bound group leaves the rest to the others",
       {{2, 1, 9 * GB}, {std::nullopt, 10, 1 * GB}},
       4,
       {1, 3}},
      {"a group without items gets none", {{std::nullopt, 0, 0}, {std::nullopt, 2, 1}}, 4, {0, 2}},
      {"equal weights keep their order", {{std::nullopt, 5, 1}, {std::nullopt, 5, 1}}, 3, {2, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_workers_across_disks(c.groups, c.total), c.want) << c.name;
}

TEST(PlanDiskGroups, CapsAndLocksByDisk) {
  // Volume keys by text: "/a/..." and "/b/..." lie on two disks.
  const VolumeKeyFn key = [](std::string_view p) { return p.starts_with("/b") ? 2u : p.empty() ? 9u : 1u; };
  WritableRoots roots;
  roots.write_lock = std::make_shared<std::mutex>();
  const auto root = [](const char* p) { return std::make_shared<const std::filesystem::path>(p); };
  const std::vector<PipelineItem> items = {
      {1, root("/a/x"), 10}, {2, root("/b/y"), 30}, {1, root("/a/x"), 10},
      {3, nullptr, 5},       {2, root("/b/y"), 30}, {2, root("/b/y"), 30},
  };
  struct Case {
    const char* name;
    CopyOptions options;
    LibraryVolume volume;
    std::map<std::int64_t, bool> seek_bound;
    // Per group in key order (1, 2, 9): cap (0 none), writers, own lock,
    // the roots' write lock.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool, bool>> want;
  };
  const Case cases[] = {
      {"fast disks are not capped", {}, {}, {}, {{0, 1, false, false}, {0, 2, false, false}, {0, 1, false, false}}},
      {"a seek-bound disk is capped at 2 with a lock of its own",
       {6, CopyOptions::Mode::automatic, 1},
       {},
       {{2, true}},
       {{0, 2, false, false}, {2, 2, true, false}, {0, 1, false, false}}},
      {"uncapped ignores the disk kind",
       {6, CopyOptions::Mode::uncapped, 1},
       {},
       {{2, true}},
       {{0, 2, false, false}, {0, 3, false, false}, {0, 1, false, false}}},
      {"fixed caps every group",
       {6, CopyOptions::Mode::fixed, 0},
       {},
       {},
       {{1, 1, true, false}, {1, 1, true, false}, {1, 1, true, false}}},
      {"the library's seek-bound disk holding a source: one writer on the write lock",
       {4, CopyOptions::Mode::automatic, 1},
       {2, true},
       {{2, true}},
       {{0, 2, false, false}, {1, 1, false, true}, {0, 1, false, false}}},
  };
  for (const Case& c : cases) {
    const auto groups = plan_disk_groups(items, c.seek_bound, c.options, c.volume, roots, key);
    ASSERT_EQ(groups.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto& [cap, writers, own, shared] = c.want[i];
      EXPECT_EQ(groups[i]->cap.value_or(0), cap) << c.name << " group " << i;
      EXPECT_EQ(groups[i]->workers, writers) << c.name << " group " << i;
      EXPECT_EQ(groups[i]->lock && groups[i]->lock != roots.write_lock, own) << c.name << " group " << i;
      EXPECT_EQ(groups[i]->lock == roots.write_lock, shared) << c.name << " group " << i;
    }
  }
  // Items keep plan order inside their group; the group weighs their sizes.
  const auto groups = plan_disk_groups(items, {}, {}, {}, roots, key);
  EXPECT_EQ(groups[0]->items, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1]->items, (std::vector<std::size_t>{1, 4, 5}));
  EXPECT_EQ(groups[1]->bytes, 90u);
}

using Copy = hashio::IoResult<library::CopyResult>;

// Two source disks, a library, and items alternating between the disks:
// a0 b0 a1 b1 ... The disks must end as they were, empty or as add_items
// left them.
class TwoDiskPipeline : public test::TwoDisks {
 protected:
  void SetUp() override {
    TwoDisks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    freeze_sources();
    auto roots = library_writable_roots(dir_ / "lib");
    ASSERT_TRUE(roots) << roots.error();
    roots_ = std::move(*roots);
    setup_.roots = &roots_;
    setup_.library_root = roots_.roots.at(0);
    setup_.volume_key = [this](std::string_view p) { return mounts_.volume_key(p); };
    setup_.pause = &pause_;
  }

  void add_items(int n) {
    for (int i = 0; i < n; ++i) {
      const bool on_a = i % 2 == 0;
      const std::string name = fmt_name(i);
      const std::string bytes = "photo " + std::to_string(i) + std::string(1000 + i, 'x');
      const auto path = dir_.write(std::string(on_a ? "a/" : "b/") + name, bytes);
      test::FileRow row;
      row.source_id = on_a ? 1 : 2;
      row.rel_path = name;
      row.size = static_cast<std::int64_t>(bytes.size());
      row.blake3 = hash::blake3_hex(bytes);
      CopyPlanItem item;
      item.row_index = static_cast<std::uint64_t>(i);
      item.file_id = test::add_file(db_, row);
      item.source_id = row.source_id;
      item.identity = hashio::ScanIdentity::blake3(*row.blake3);
      item.source_path = path.string();
      item.size = bytes.size();
      item.dest_path = "2020/" + name;
      item.target = (setup_.library_root / "2020" / name).string();
      item.source_root = std::make_shared<const std::filesystem::path>(dir_ / (on_a ? "a" : "b"));
      items_.push_back(item);
    }
    std::filesystem::create_directories(setup_.library_root / "2020");
    freeze_sources();
  }
  static std::string fmt_name(int i) { return "IMG_" + std::to_string(i) + ".jpg"; }

  // Copies with write_copy; records a library_files row and the order.
  CopyHooks<Copy> hooks() {
    CopyHooks<Copy> h;
    h.copy = [&roots = roots_](const CopyPlanItem& item, WriterContext& w) -> Copy {
      return library::write_copy(roots, item.target,
                                 hashio::SourceItem{item.identity, item.source_path, item.zip_entry, item.size},
                                 w.zip_cache, w.disk_lock, *w.sys);
    };
    h.record = [this](const CopyPlanItem& item, Copy&& r) -> Result<std::optional<RecordedCopy>> {
      recorded_.push_back(item.row_index);
      ++records_;
      if (!r) {
        errors_.push_back(r.error().text);
        return std::optional<RecordedCopy>();
      }
      auto ins = db::insert_library_file(db_, 1, item.file_id, item.dest_path, r->blake3,
                                         static_cast<std::int64_t>(r->bytes));
      if (!ins) return fail(std::move(ins.error()));
      return std::optional<RecordedCopy>(RecordedCopy{r->blake3, r->bytes});
    };
    return h;
  }
  CopyProgress progress() {
    CopyProgress p;
    p.written = [this](const CopyPlanItem& item) { arrived_.push_back(item.row_index); };
    p.read_back = [this](const ReadBackRequest& r, bool ok) {
      if (ok) read_back_.push_back(r.file_id);
    };
    return p;
  }
  std::int64_t count(const char* sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto n = st->query_one([](db::Statement& s) { return s.int64(0); });
    EXPECT_TRUE(n) << n.error();
    return n->value_or(-1);
  }

  WritableRoots roots_;
  CancelFlag pause_;
  CopyWorkersSetup setup_;
  std::vector<CopyPlanItem> items_;
  // Waits (at most 10 s) until `ready`: a writer thread holds its item.
  static void wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  }

  std::vector<std::uint64_t> recorded_, arrived_;
  std::atomic<int> records_{0};
  std::vector<std::int64_t> read_back_;
  std::vector<std::string> errors_;
};

TEST_F(TwoDiskPipeline, RecordsInPlanOrderWhenItemsFinishOutOfOrder) {
  add_items(6);
  // The first item of disk a is slow: everything else is written before it.
  setup_.before_item = [](std::size_t i) {
    if (i == 0) std::this_thread::sleep_for(300ms);
  };
  auto n = run_copy_workers(db_, 1, setup_, items_, hooks(), progress());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 6u);
  EXPECT_NE(arrived_.front(), 0u) << "the slow item did not finish late";
  EXPECT_EQ(recorded_, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(errors_.empty());
  // Every copy was recorded and read back.
  EXPECT_EQ(count("SELECT count(*) FROM library_files"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM library_verified WHERE ok=1"), 6);
  EXPECT_EQ(read_back_.size(), 6u);
  for (const CopyPlanItem& item : items_)
    EXPECT_EQ(hash::blake3_hex(io::read_regular_file(item.target.c_str()).value_or("")), item.identity.text);
}

TEST_F(TwoDiskPipeline, GroupsFollowTheMounts) {
  add_items(4);
  std::vector<PipelineItem> placed;
  for (const auto& item : items_) placed.push_back({item.source_id, item.source_root, item.size});
  const auto groups = plan_disk_groups(placed, {}, {}, {}, roots_, setup_.volume_key);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->workers + groups[1]->workers, 4u);
}

TEST_F(TwoDiskPipeline, PauseRecordsTheCopiesInFlight) {
  add_items(6);
  setup_.options.workers = 2;  // one writer per disk
  // Disk a's second item pauses the build while disk b's writer holds its
  // first item.
  setup_.before_item = [this](std::size_t i) {
    if (i == 2) pause_.cancel();
    if (i % 2 == 1) wait_for([this] { return pause_.cancelled(); });
  };
  auto n = run_copy_workers(db_, 1, setup_, items_, hooks(), progress());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(recorded_, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(count("SELECT count(*) FROM library_files"), 3);
  // The rest is neither copied nor recorded: the next plan holds only it.
  for (std::size_t i = 3; i < items_.size(); ++i) EXPECT_FALSE(std::filesystem::exists(items_[i].target)) << i;
  EXPECT_EQ(count("SELECT count(*) FROM files f WHERE NOT EXISTS "
                  "(SELECT 1 FROM library_files l WHERE l.file_id=f.id)"),
            3);
}

TEST_F(TwoDiskPipeline, ADatabaseErrorStopsTheWritersAfterTheirItem) {
  add_items(8);
  // A probe on a third disk, last in the plan, with a writer of its own.
  // It is written once item 1's record began, so its written message
  // reaches the main thread after the failed record was handled: seeing it
  // proves the error came, with no time allowed for it.
  const std::size_t probe = items_.size();
  {
    const std::string bytes = "probe" + std::string(1000, 'p');
    const auto path = dir_.write("probe/probe.jpg", bytes);
    test::FileRow row;
    row.source_id = 1;
    row.rel_path = "probe.jpg";
    row.size = static_cast<std::int64_t>(bytes.size());
    row.blake3 = hash::blake3_hex(bytes);
    CopyPlanItem item;
    item.row_index = probe;
    item.file_id = test::add_file(db_, row);
    item.source_id = 1;
    item.identity = hashio::ScanIdentity::blake3(*row.blake3);
    item.source_path = path.string();
    item.size = bytes.size();
    item.dest_path = "2020/probe.jpg";
    item.target = (setup_.library_root / item.dest_path).string();
    item.source_root = std::make_shared<const std::filesystem::path>(dir_ / "probe");
    items_.push_back(item);
  }
  setup_.options.workers = 2;  // one writer per group: disk a, disk b, the probe's
  std::atomic<bool> error_handled{false};
  CopyProgress seen = progress();
  seen.written = [&, written = seen.written](const CopyPlanItem& item) {
    written(item);
    if (item.row_index == probe) error_handled = true;
  };
  // Item 1, whose record fails, waits until the probe's writer holds the
  // probe (a writer that starts after the error takes nothing); the disks'
  // second items are held until the error was handled.
  std::atomic<bool> probe_held{false};
  setup_.before_item = [&](std::size_t i) {
    if (i == 1) wait_for([&] { return probe_held.load(); });
    if (i == probe) {
      probe_held = true;
      wait_for([this] { return records_.load() >= 2; });
    }
    if (i >= 2 && i < probe) wait_for([&] { return error_handled.load(); });
  };
  // Item 1's file is already recorded elsewhere: its insert fails.
  ASSERT_TRUE(db::insert_library_file(db_, 1, items_[1].file_id, "elsewhere.jpg", std::string(64, '0'), 1));
  auto n = run_copy_workers(db_, 1, setup_, items_, hooks(), seen);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("UNIQUE"), std::string::npos) << n.error();
  ASSERT_TRUE(error_handled.load());
  EXPECT_EQ(recorded_, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(count("SELECT count(*) FROM library_files"), 2);  // item 0 and the row in the way
  // Each writer finished at most the item it held when the error came.
  for (std::size_t i = 4; i < probe; ++i) EXPECT_FALSE(std::filesystem::exists(items_[i].target)) << i;
}

TEST_F(TwoDiskPipeline, ASingleWriterNeverWaitsOnLowMemory) {
  add_items(6);
  std::erase_if(items_, [](const CopyPlanItem& item) { return item.source_id != 1; });
  setup_.options.workers = 1;
  MemoryMonitor low([] { return std::optional<MemoryStatus>(MemoryStatus{64ull << 30, 0}); });
  ASSERT_TRUE(low.memory_low());
  setup_.memory = &low;
  const auto start = std::chrono::steady_clock::now();
  auto n = run_copy_workers(db_, 1, setup_, items_, hooks(), progress());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(recorded_, (std::vector<std::uint64_t>{0, 2, 4}));
}

TEST(RunCopyWorkers, AnEmptyPlanStartsNothing) {
  test::TempDir dir;
  auto db = db::open_job_database(dir / "jobs.db");
  ASSERT_TRUE(db) << db.error();
  CopyWorkersSetup setup;  // no roots: a started pipeline would refuse
  CopyHooks<int> hooks;
  hooks.copy = [](const CopyPlanItem&, WriterContext&) {
    ADD_FAILURE() << "a writer ran";
    return 0;
  };
  auto n = run_copy_workers<int>(*db, 1, setup, {}, hooks);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace pm::apply
