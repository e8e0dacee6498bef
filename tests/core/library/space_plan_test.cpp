// The space plan on real volumes: small tmpfs mounts give exact free space
// and separate disks. Mounting needs root; without it these tests skip.
#include "core/library/space_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/connection.hpp"
#include "platform/linux/volumes.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::library {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::int64_t kJob = 1;

// A fresh job database with one job.
struct Job {
  // Declared before db and so destroyed after it: the connection is closed while its folder still
  // exists.
  test::TempDir dir;
  db::JobDatabase db;
  Job() {
    auto opened = db::open_job_database(dir / "jobs.db");
    // A constructor cannot use ASSERT, which returns from the function, so the failure is added by
    // hand and db stays as default-constructed.
    if (!opened) ADD_FAILURE() << opened.error();
    else db = std::move(*opened);
  }
  // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
  // on.
  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  // The counter gives the paths f1, f2 and so on, so no two files of a job collide. Size and
  // outcome are just rows; no file is written, which is why tests can use hundreds of gigabytes.
  std::int64_t file(std::int64_t source, std::uint64_t size, const std::string& outcome) {
    test::FileRow row;
    row.source_id = source;
    row.rel_path = "f" + std::to_string(++files_);
    row.size = static_cast<std::int64_t>(size);
    const auto id = test::add_file(db, row);
    test::add_ledger(db, kJob, id, outcome);
    return id;
  }
  // Marks a file as already in the library by its row alone. The destination is made from the id
  // and so is unique per file.
  void copied(std::int64_t file_id, std::uint64_t size) {
    exec("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES(" + std::to_string(file_id) +
         ", 1, 'd" + std::to_string(file_id) + "', 'h', " + std::to_string(size) + ")");
  }
  int files_ = 0;
};

// A file of `size` bytes that takes no space: staging counts listed sizes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so a listing shows the full size while the volume's free
  // space stays as it was. The space tests rely on that when they expect the free bytes to equal
  // the volume's size.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The manifest is estimated at 288 bytes per file placed, 260 per file in the ledger and 4096 on
// top: 288 + 520 + 4096 = 4904. With the 1000 bytes kept, the peak is 5904.
TEST(SpacePlan, WithoutALibraryOnlyTheEstimates) {
  Job job;
  test::add_source(job.db, kJob, 1, (job.dir / "src").native());
  job.file(1, 1000, "kept");
  job.file(1, 700, "duplicate_of");
  auto plan = build_space_plan(job.db, kJob, std::nullopt, platform::system_volume_queries());
  ASSERT_TRUE(plan) << plan.error();
  // The whole struct is compared, so the fields not set here must keep their defaults: without a
  // library nothing may be said about its free space or disk.
  SpacePlan want;
  want.output_bytes = 1000;
  want.manifest_bytes = 1 * 288 + 2 * 260 + 4096;
  want.peak_bytes = 1000 + want.manifest_bytes;
  want.files_in = 2;
  want.files_kept = 1;
  want.files_proven = 1;
  want.proven_bytes = 700;
  EXPECT_EQ(*plan, want);
}

// Setting aside one file of an asset takes the whole asset along. In the first case the group
// names only the HEIC of 3000 bytes, yet the MOV of 2000 follows, for 2 files and 5000 bytes.
TEST(SpacePlan, ASetAsideAssetCountsEveryFile) {
  struct File {
    const char* name;
    std::uint64_t size;
    const char* asset;  // files sharing a name form one asset; "" for none
  };
  // The reviewed groups: each keeps its first file and sets the rest aside.
  using Group = std::vector<const char*>;
  const struct {
    const char* name;
    std::vector<File> files;
    std::vector<Group> groups;
    std::uint64_t kept, kept_bytes, set_aside, set_aside_bytes;
  } cases[] = {
      {"a live photo takes its video along",
       {{"keeper", 100, ""}, {"IMG_1.HEIC", 3000, "live"}, {"IMG_1.MOV", 2000, "live"}},
       {{"keeper", "IMG_1.HEIC"}},
       1, 100, 2, 5000},
      {"a JPEG takes its RAW along",
       {{"keeper", 100, ""}, {"IMG_2.JPG", 4000, "pair"}, {"IMG_2.CR2", 25000, "pair"}},
       {{"keeper", "IMG_2.JPG"}},
       1, 100, 2, 29000},
      {"both files of a pair named by groups count once",
       {{"keeper", 100, ""}, {"other", 10, ""}, {"IMG_3.JPG", 4000, "pair"}, {"IMG_3.CR2", 25000, "pair"}},
       {{"keeper", "IMG_3.JPG"}, {"other", "IMG_3.CR2"}},
       2, 110, 2, 29000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    test::add_source(job.db, kJob, 1, (job.dir / "src").native());
    std::map<std::string, std::int64_t> ids;
    std::map<std::string, int> assets;
    for (const auto& f : c.files) {
      // All files enter the ledger as kept. What is set aside follows from the review decisions
      // alone.
      ids[f.name] = job.file(1, f.size, "kept");
      if (*f.asset == '\0') continue;
      // emplace leaves a name it already knows alone and returns its entry, so files with the same
      // asset name get the same number. New names are numbered from 1.
      const int asset = assets.emplace(f.asset, static_cast<int>(assets.size()) + 1).first->second;
      job.exec("UPDATE files SET asset_id=" + std::to_string(asset) + " WHERE id=" + std::to_string(ids[f.name]));
    }
    for (const Group& g : c.groups) {
      job.exec("INSERT INTO analysis_groups(job_id, class, auto, files, bytes) VALUES(1, 'similar', 0, 0, 0)");
      const std::string group = std::to_string(job.db.last_insert_rowid());
      for (const char* member : g)
        job.exec("INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES(" + group + ", 1, " +
                 std::to_string(ids.at(member)) + ", 0)");
      // The keeper is named here and not in analysis_members, where is_keeper stays 0 for every
      // member. The empty list of saved files means that nothing besides the keeper is spared.
      job.exec("INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, decided_at) "
               "VALUES(1, " + group + ", " + std::to_string(ids.at(g.front())) + ", '[]', 'user', 0)");
    }
    auto plan = build_space_plan(job.db, kJob, std::nullopt, platform::system_volume_queries());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->files_kept, c.kept);
    EXPECT_EQ(plan->output_bytes, c.kept_bytes);
    EXPECT_EQ(plan->files_set_aside, c.set_aside);
    // In the last case both groups lead to the same pair. Added up per group that would be 58000
    // bytes; counted once per file it is 29000.
    EXPECT_EQ(plan->recovery_bytes, c.set_aside_bytes);
    // Files set aside are placed in the library too, so they take the 288 bytes as kept ones do.
    // The live photo case gives 3 * 288 + 3 * 260 + 4096 = 5740.
    EXPECT_EQ(plan->manifest_bytes, (c.kept + c.set_aside) * 288 + c.files.size() * 260 + 4096);

    // Once the build has started it counts from its own list, which holds
    // every file of each set-aside asset: the figures do not move.
    job.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
             "VALUES(1, '/l', 'paused', 'copy', 0, 0)");
    // Each row names its own file as primary, which is enough here because only totals are
    // compared. The ledger still says kept for these files, so the summary has to subtract them by
    // this list.
    for (const auto& f : c.files)
      if (*f.asset != '\0')  // every asset here is set aside
        job.exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES(" +
                 std::to_string(ids[f.name]) + ", 1, " + std::to_string(ids[f.name]) + ")");
    auto started = build_apply_summary(job.db, kJob);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->kept, c.kept);
    EXPECT_EQ(started->kept_bytes, c.kept_bytes);
    EXPECT_EQ(started->set_aside, c.set_aside);
    EXPECT_EQ(started->set_aside_bytes, c.set_aside_bytes);
  }
}

TEST(SpacePlan, NeedAgainstFreeSpaceWithItsMargin) {
  struct Item {
    std::uint64_t size;
    const char* outcome;
    bool copied;
  };
  // One file's manifest and ledger lines, with the fixed 4096.
  constexpr std::uint64_t kOne = 288 + 260 + 4096;
  // Sizes written as a round figure less kOne make the peak come out round: the file plus its 4644
  // bytes of lines is exactly 10 GiB in the first case. That case leaves 102 MiB free, which is
  // too little; the second leaves 358 MiB, which will do. At 100 GiB the limit is met exactly:
  // 1023 MiB left fails and 1024 MiB passes.
  const struct {
    const char* name;
    std::uint64_t volume;
    std::vector<Item> items;
    std::uint64_t staged;  // in a folder of the staging folder
    std::uint64_t peak;
    bool enough;
  } cases[] = {
      {"10 GiB needed, 10.1 GiB free: the margin does not fit", 10342 * kMiB, {{10 * kGiB - kOne, "kept", false}},
       0, 10 * kGiB, false},
      {"9.75 GiB needed, 10.1 GiB free", 10342 * kMiB, {{9984 * kMiB - kOne, "kept", false}}, 0, 9984 * kMiB, true},
      {"100 GiB needed, 1 MiB short of a 1 GiB margin", 101 * kGiB - kMiB, {{100 * kGiB - kOne, "kept", false}}, 0,
       100 * kGiB, false},
      {"100 GiB needed, exactly its 1 GiB margin free", 101 * kGiB, {{100 * kGiB - kOne, "kept", false}}, 0,
       100 * kGiB, true},
      {"bytes already in the library are not needed again", 10342 * kMiB,
       {{9 * kGiB, "kept", false}, {1 * kGiB, "kept", true}}, 0, 9 * kGiB + 2 * 288 + 2 * 260 + 4096, true},
      {"more copied than planned needs nothing", 10342 * kMiB,
       {{kMiB, "kept", false}, {20 * kGiB, "duplicate_of", true}}, 0, 0, true},
      {"staged bytes shrink the need but not the peak", 10342 * kMiB, {{10 * kGiB - kOne, "kept", false}}, 1 * kGiB,
       10 * kGiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    // The size of a tmpfs is only a limit and memory is used as data is written, so a volume of
    // 101 GiB can be mounted on a small machine.
    test::Tmpfs volume(job.dir / "vol", c.volume);
    // The skip ends the whole test, not just this case.
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount tmpfs";
    test::add_source(job.db, kJob, 1, (job.dir / "src").native());
    for (const auto& item : c.items) {
      const auto id = job.file(1, item.size, item.outcome);
      // Copied bytes come off the peak, but the file's manifest lines still count. Where 20 GiB
      // are copied against 1 MiB planned, the unsigned difference must stop at 0 and not wrap
      // around to a huge need.
      if (item.copied) job.copied(id, item.size);
    }
    // The folder is not created unless something is staged, so the plan has to accept a library
    // that does not exist yet and measure the volume it would be on.
    const fs::path library = volume / "lib";
    // The file sits one folder below the staging folder because loose files directly inside it are
    // not counted.
    if (c.staged) sparse_file(library / std::string(kStagingFolderName) / "run" / "a.jpg", c.staged);
    auto plan = build_space_plan(job.db, kJob, library.native(), platform::system_volume_queries());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->library, library.native());
    EXPECT_TRUE(plan->library_ok);
    EXPECT_EQ(plan->library_error, std::nullopt);
    EXPECT_EQ(plan->peak_bytes, c.peak);
    EXPECT_EQ(plan->free_bytes, c.volume);
    EXPECT_EQ(plan->enough, c.enough);
    // The source is outside the mounted volume, so no disk is shared.
    EXPECT_EQ(plan->shared_disk, std::nullopt);
  }
}

TEST(StagingBytes, CountsWhatTheStagingFoldersHold) {
  test::TempDir dir;
  const fs::path staging = dir / std::string(kStagingFolderName);
  dir.write(std::string(kStagingFolderName) + "/run1/a", std::string(100, 'a'));
  dir.write(std::string(kStagingFolderName) + "/run1/b", std::string(20, 'b'));
  dir.write(std::string(kStagingFolderName) + "/run2/c", std::string(3, 'c'));
  // Deeper folders, loose files and linked folders are not the staging's.
  dir.write(std::string(kStagingFolderName) + "/run2/deep/d", std::string(4000, 'd'));
  dir.write(std::string(kStagingFolderName) + "/loose", std::string(50'000, 'e'));
  dir.write("elsewhere/f", std::string(60'000, 'f'));
  fs::create_directory_symlink(dir / "elsewhere", staging / "linked");
  const auto deep_entry = fs::symlink_status(staging / "run2/deep");
  ASSERT_TRUE(fs::is_directory(deep_entry));
  // The folder entry "deep" counts with the size its listing reports.
  struct stat st {};
  ASSERT_EQ(::lstat((staging / "run2/deep").c_str(), &st), 0);
  // The files give 100 + 20 + 3 = 123. The size of a directory entry differs between file systems,
  // so it is taken from lstat and not written as a fixed number.
  EXPECT_EQ(staging_bytes(dir.path().native()), 123 + static_cast<std::uint64_t>(st.st_size));
  // A missing library counts as nothing staged, not as an error.
  EXPECT_EQ(staging_bytes((dir / "no-such").native()), 0u);
}

// The source named is the one with the most bytes left to copy. At first src500 has 400 + 100 GB
// against 300 GB; once its big file is copied it has only 100 GB, and src300 takes its place. The
// last figure follows the bytes left on the shared disk: 800 GB give 2400 and 400 GB give 1200.
TEST(SharedDisk, SourcesOnTheLibrarysDisk) {
  const struct {
    const char* name;
    bool on_library_disk;
    bool first_on_hard_disk;
    bool big_one_copied;
    std::optional<SharedDisk> want;
  } cases[] = {
      {"two sources on the library's disk", true, false, false, SharedDisk{"src500", false, 2400}},
      {"one of them on a hard disk", true, true, false, SharedDisk{"src500", true, 9600}},
      {"copied files no longer count", true, false, true, SharedDisk{"src300", false, 1200}},
      {"sources on another disk", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    test::Tmpfs library_disk(job.dir / "a", 64 * kMiB);
    test::Tmpfs other_disk(job.dir / "b", 64 * kMiB);
    if (!library_disk.mounted() || !other_disk.mounted()) GTEST_SKIP() << "cannot mount tmpfs";
    const fs::path disk = c.on_library_disk ? library_disk.path() : other_disk.path();
    fs::create_directories(disk / "src300");
    fs::create_directories(disk / "src500");
    test::add_source(job.db, kJob, 1, (disk / "src300").native());
    test::add_source(job.db, kJob, 2, (disk / "src500").native());
    // Only the first source is marked, yet the result still names src500, with the flag set and
    // the figure four times as high. One hard disk among the sources is enough to change the
    // answer.
    if (c.first_on_hard_disk) job.exec("UPDATE sources SET disk_medium='hdd', disk_origin='os' WHERE id=1");
    job.file(1, 300'000'000'000, "kept");
    const auto big = job.file(2, 400'000'000'000, "kept");
    // A merged file still has to be copied, so its 100 GB count towards the second source.
    job.file(2, 100'000'000'000, "merged_into");
    // Copies proven identical are not copied: they do not count.
    job.file(2, 900'000'000'000, "duplicate_of");
    if (c.big_one_copied) job.copied(big, 400'000'000'000);
    auto plan = build_space_plan(job.db, kJob, (library_disk / "lib").native(), platform::system_volume_queries());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->library_ok);
    EXPECT_EQ(plan->shared_disk, c.want);
  }
}

// A library inside a source is refused as a new choice, but not once a build has a row for it;
// otherwise a paused build could not go on.
TEST(SpacePlan, AStartedBuildKeepsItsFolderEvenInsideASource) {
  Job job;
  const fs::path source = job.dir / "src";
  fs::create_directories(source / "lib");
  // Both paths are made canonical, so one is a true prefix of the other even if the temporary
  // folder is reached through a link.
  test::add_source(job.db, kJob, 1, fs::canonical(source).native());
  const std::string library = fs::canonical(source / "lib").native();
  auto before = build_space_plan(job.db, kJob, library, platform::system_volume_queries());
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->library_ok);
  EXPECT_EQ(before->library_error, std::string(kInsideSource));
  // A refused folder is not measured, so the free space stays empty and not zero.
  EXPECT_EQ(before->free_bytes, std::nullopt);
  job.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES(1, '" + library +
           "', 'paused', 'copy', 0, 0)");
  // No library is passed in this time; the folder can only come from the apply_runs row.
  auto after = build_space_plan(job.db, kJob, std::nullopt, platform::system_volume_queries());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->library, library);
  EXPECT_TRUE(after->library_ok);
  EXPECT_NE(after->free_bytes, std::nullopt);
}

}  // namespace
}  // namespace pm::library
