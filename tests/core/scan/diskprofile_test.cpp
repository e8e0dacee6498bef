/*
 * Checks how a disk is judged to be spinning or solid state: files are picked as probe candidates,
 * blocks at spread offsets are read and timed, and the median time is weighed against the system's
 * answer and what the database already holds. The timing tests run on a fake disk and a fake clock
 * that advance together, so their medians are exact; the read tests touch real files. The database
 * tests share a fixture with one source for each stored state, and follow a decision from loading
 * through deciding to writing and loading again.
 */
#include "core/scan/diskprofile.hpp"

#include <fcntl.h>
#include <sys/mount.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/connection.hpp"
#include "core/sources/open.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

TEST(ProbeCandidates, FirstEightOfAtLeastOneMiB) {
  ProbeCandidates c;
  c.offer("/small", kProbeCandidateMin - 1);
  // The sizes start at exactly the minimum, so /f0 shows that the bound is inclusive. Ten files
  // qualify and the first eight offered stay, in offer order; /f8 and /f9 are turned away.
  for (int i = 0; i < 10; ++i) c.offer("/f" + std::to_string(i), kProbeCandidateMin + i);
  ASSERT_EQ(c.list().size(), 8u);
  EXPECT_EQ(c.list().front().path, "/f0");
  EXPECT_EQ(c.list().back().path, "/f7");
}

TEST(ProbeOffset, GoldenSpreadRoundedToBlocks) {
  EXPECT_EQ(probe_offset(4096, 0.5), 0u);
  EXPECT_EQ(probe_offset(100, 0.9), 0u);  // negative product counts as 0
  // The last block's start is scaled and then rounded down to a multiple of 4096: 8192 * 0.5 is
  // 4096 exactly, while one byte less gives 4095.5 and so block 0.
  EXPECT_EQ(probe_offset(4096 + 8192, 0.5), 4096u);
  EXPECT_EQ(probe_offset(4096 + 8191, 0.5), 0u);
  // (10 MiB - 4096) * 0.61803398875 = 6477912.7..., down to 6475776.
  EXPECT_EQ(probe_offset(10u << 20, 0.61803398875), 6475776u);
}

// A fake disk: each read takes the time given by `cost`, on a fake clock.
struct FakeDisk {
  // In seconds: a step of 0.001 shows up as 1 ms in seek_ms.
  double clock = 0;
  std::vector<std::pair<std::string, std::uint64_t>> reads;
  std::function<Result<std::uint64_t>(int)> answer;  // by read index
  // The returned functions hold a pointer to this object, so the disk must stay alive and in place
  // while a probe uses them.
  ProbeRead read() {
    return [this](const std::string& path, std::uint64_t offset) -> Result<std::uint64_t> {
      // Taken before the read is recorded, so the warm-up is index 0 and the timed reads start at
      // 1.
      const int i = static_cast<int>(reads.size());
      reads.emplace_back(path, offset);
      // Time passes before the answer is chosen, so a failed or empty read costs as much as a good
      // one.
      clock += 0.001 * (i + 1);  // read i takes i+1 ms
      return answer ? answer(i) : Result<std::uint64_t>(4096);
    };
  }
  ProbeClock now() {
    return [this] { return clock; };
  }
};

TEST(ProbeGroup, SixteenTimedReadsAndTheUpperMedian) {
  FakeDisk disk;
  // /tiny is too small to probe and drops out before the turns are dealt, so the reads alternate
  // between /a and /b.
  const std::vector<ProbeCandidate> candidates{{"/a", 2u << 20}, {"/tiny", 4000}, {"/b", 3u << 20}};
  const ProbeResult r = probe_group(candidates, disk.read(), disk.now());
  // One untimed warm-up and 16 timed reads.
  ASSERT_EQ(disk.reads.size(), 17u);
  EXPECT_EQ(disk.reads[0].first, "/a");  // warm-up, candidate 0
  EXPECT_EQ(disk.reads[1].first, "/b");  // j = 1: candidate 1 of the two kept
  EXPECT_EQ(disk.reads[2].first, "/a");
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.samples, 16u);
  // Timed reads took 2..17 ms; the upper median of 16 is the 9th smallest: 10 ms.
  EXPECT_NEAR(r.seek_ms, 10.0, 1e-9);
}

TEST(ProbeGroup, FailedAndEmptyReadsLoseTheirSample) {
  FakeDisk disk;
  // Odd reads fail and multiples of four return no bytes, which leaves the indexes with i % 4 ==
  // 2. A lost sample is not made up by a further read.
  disk.answer = [](int i) -> Result<std::uint64_t> {
    if (i == 0) return fail("warm-up failures do not matter");
    if (i % 2 == 1) return fail("gone");
    return i % 4 == 0 ? Result<std::uint64_t>(0) : Result<std::uint64_t>(4096);
  };
  const ProbeResult r = probe_group({{"/a", 2u << 20}}, disk.read(), disk.now());
  EXPECT_EQ(r.samples, 4u);  // reads 2, 6, 10, 14: 3, 7, 11, 15 ms
  // With an even count the upper of the two middle values is taken: the third of 3, 7, 11 and 15.
  EXPECT_NEAR(r.seek_ms, 11.0, 1e-9);

  FakeDisk none;
  // With no candidate large enough, not even the warm-up is read, and the result says unmeasured
  // instead of reporting a time of 0.
  EXPECT_FALSE(probe_group({{"/small", 8191}}, none.read(), none.now()).measured);
  EXPECT_TRUE(none.reads.empty());
}

TEST(DecideProfile, SystemThenProbeThenStored) {
  // The fields are measured, the seek time in ms and the number of samples.
  const ProbeResult fast8{true, 2.0, 8};
  const ProbeResult slow5{true, 9.0, 5};
  const ProbeResult slow8{true, 9.0, 8};
  const ProbeResult none{};
  const StoredDiskProfile stored_probe_ssd{DiskMedium::ssd, DiskOrigin::probe, 0.5, std::nullopt};
  const StoredDiskProfile stored_os_ssd{DiskMedium::ssd, DiskOrigin::os, std::nullopt, "NVMe"};
  const StoredDiskProfile stored_seek_only{DiskMedium::unknown, DiskOrigin::unknown, 3.5, std::nullopt};
  const OsDiskInfo usb_hdd{DiskMedium::hdd, "USB"};
  // The medium comes from the system if it answers, else from the stored value or the probe. A
  // probe with 8 samples may replace an earlier probe's medium but not a stored system answer;
  // with 5 it decides only where no medium is known. The bus is reported only from a fresh system
  // answer, so the stored NVMe does not come back.
  const struct {
    const char* name;
    std::optional<OsDiskInfo> os;
    ProbeResult probe;
    std::optional<StoredDiskProfile> stored;
    DiskMedium medium;
    DiskOrigin origin;
    std::optional<std::string> bus;
    bool store_seek;
  } cases[] = {
      {"system answer wins over the probe", usb_hdd, fast8, std::nullopt, DiskMedium::hdd, DiskOrigin::os, "USB", true},
      {"2.0 ms exactly is ssd", std::nullopt, fast8, std::nullopt, DiskMedium::ssd, DiskOrigin::probe, std::nullopt, true},
      {"no stored medium: 5 samples decide", std::nullopt, slow5, std::nullopt, DiskMedium::hdd, DiskOrigin::probe,
       std::nullopt, true},
      {"5 samples keep an earlier probe's medium", std::nullopt, slow5, stored_probe_ssd, DiskMedium::ssd,
       DiskOrigin::probe, std::nullopt, false},
      {"8 samples replace an earlier probe's medium", std::nullopt, slow8, stored_probe_ssd, DiskMedium::hdd,
       DiskOrigin::probe, std::nullopt, true},
      {"a stored system answer is kept", std::nullopt, slow8, stored_os_ssd, DiskMedium::ssd, DiskOrigin::os,
       std::nullopt, true},
      {"stored seek only: the probe decides", std::nullopt, slow5, stored_seek_only, DiskMedium::hdd,
       DiskOrigin::probe, std::nullopt, false},
      {"nothing measured, nothing stored", std::nullopt, none, std::nullopt, DiskMedium::unknown,
       DiskOrigin::unknown, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskProfile p = decide_profile(c.os, c.probe, c.stored);
    EXPECT_EQ(p.medium, c.medium);
    EXPECT_EQ(p.origin, c.origin);
    EXPECT_EQ(p.bus, c.bus);
    EXPECT_EQ(p.samples, c.probe.samples);
    // The seek time has its own rule: 8 samples are stored whatever the medium's origin, 5 only
    // when the source has no stored profile at all. A stored seek alone therefore blocks the write
    // even though the probe chose the medium.
    EXPECT_EQ(should_store_seek(p, c.stored.has_value()), c.store_seek);
  }
}

TEST(ProbeRead, ReadsOneAlignedBlockWithOrWithoutDirectIo) {
  test::TempDir dir;
  std::string bytes(3 * 4096 + 100, 'x');
  const std::string path = dir.write("big.bin", bytes).string();
  // The counter runs on across reads, so only the difference around the call tells what this probe
  // added.
  const std::uint64_t before = srcio::source_bytes_read();
  auto n = probe_read(path, 4096 + 17);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4096u);  // direct IO reads the aligned block; the buffered fallback 4096 bytes
  EXPECT_EQ(srcio::source_bytes_read() - before, 4096u);
  // Offset 12288 of 12388 bytes: a short read at the end of the file is a success that returns
  // what was left.
  auto tail = probe_read(path, 3 * 4096);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 100u);
  EXPECT_FALSE(probe_read(dir.path().string() + "/missing", 0));
  EXPECT_THAT(probe_read(dir.path().string(), 0).error(), ::testing::HasSubstr("not a regular file"));
}

// ramfs refuses O_DIRECT with EINVAL: the probe falls back on a buffered
// read of 4096 bytes at the exact offset.
TEST(ProbeRead, FallsBackWhereDirectIoIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "ram");
  if (::mount("ramfs", (dir / "ram").c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs";
  // Declared after the temp folder, so it is destroyed first and the mount is gone before the
  // folder itself is cleaned up, also when an assertion returns early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{(dir / "ram").string()};
  // Written after the mount, so that the file lies on ramfs and not in the folder beneath it.
  const std::string path = dir.write("ram/f.bin", std::string(10000, 'r')).string();
  ASSERT_EQ(::open(path.c_str(), O_RDONLY | O_DIRECT), -1);
  ASSERT_EQ(errno, EINVAL);
  auto n = probe_read(path, 100);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4096u);
  auto tail = probe_read(path, 9000);
  ASSERT_TRUE(tail);
  // Rounding down to 8192 would have returned 1808 bytes.
  EXPECT_EQ(*tail, 1000u);  // exact offset, not rounded down
}

TEST(ProbeRead, ProbesARealDiskFileOnTheDirectIoPath) {
  // /var/tmp is normally on a disk file system, where O_DIRECT works; the
  // temp folder may be tmpfs, where only the fallback runs.
  char tmpl[] = "/var/tmp/pm-probe-XXXXXX";
  // mkstemp writes the final name into the array, which must therefore be writable and is used as
  // the path from here on.
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) GTEST_SKIP() << "no /var/tmp";
  const std::string bytes(1 << 20, 'y');
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // No clock is passed, so the probe uses its default one; the times vary by machine and only the
  // sample count is checked.
  const auto r = probe_group({{tmpl, bytes.size()}}, [](const std::string& p, std::uint64_t off) {
    return probe_read(p, off);
  });
  ::unlink(tmpl);
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.samples, 16u);
}

}  // namespace
}  // namespace pm::scan

namespace pm::scan {
namespace {

class StoredProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_job_database(dir_.path() / "photo-marmix.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0), (2, 'other', 0)"));
    ASSERT_TRUE(db_.exec(
        "INSERT INTO sources(id, job_id, kind, path) VALUES (1,1,'folder','/a'), (2,1,'folder','/b'),"
        " (3,1,'folder','/c'), (4,1,'folder','/d'), (5,1,'folder','/e'), (6,2,'folder','/f')"));
    // Source 1 has a probe's answer, 2 a system answer, 3 words that are not known values plus a
    // seek time, 4 a seek time alone. Source 5 stays empty, and 6 belongs to the other job.
    ASSERT_TRUE(db_.exec(
        "UPDATE sources SET disk_medium='hdd', disk_origin='probe', seek_ms=9.5 WHERE id=1;"
        "UPDATE sources SET disk_medium='ssd', disk_origin='os', disk_bus='NVMe' WHERE id=2;"
        "UPDATE sources SET disk_medium='tape', disk_origin='guess', seek_ms=3.5 WHERE id=3;"
        "UPDATE sources SET seek_ms=1.5 WHERE id=4;"
        "UPDATE sources SET disk_medium='ssd' WHERE id=6;"));
  }
  // Declared before the database, so the database is closed before its folder goes away.
  test::TempDir dir_;
  db::JobDatabase db_;
};

TEST_F(StoredProfiles, LoadAndSpinningKinds) {
  auto stored = load_disk_profiles(db_, 1);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 4u);  // source 5 has nothing stored, 6 is another job's
  EXPECT_EQ(stored->at(1), (StoredDiskProfile{DiskMedium::hdd, DiskOrigin::probe, 9.5, std::nullopt}));
  EXPECT_EQ(stored->at(2), (StoredDiskProfile{DiskMedium::ssd, DiskOrigin::os, std::nullopt, "NVMe"}));
  // Unrecognised words load as unknown without an error, and the seek time beside them is kept.
  EXPECT_EQ(stored->at(3), (StoredDiskProfile{DiskMedium::unknown, DiskOrigin::unknown, 3.5, std::nullopt}));
  auto kinds = source_disk_kinds(db_, 1);
  ASSERT_TRUE(kinds);
  // True means slow: source 3 by its 3.5 ms, while 4 stays fast at 1.5 ms. Source 5 is left out,
  // which differs from false.
  EXPECT_EQ(*kinds, (std::map<std::int64_t, bool>{{1, true}, {2, false}, {3, true}, {4, false}}));
}

// The medium decides when it is hdd or ssd; otherwise only a stored seek
// time above 2.0 ms makes a source slow.
TEST(SourceDiskKinds, MediumFirstThenSeekAboveTwoMilliseconds) {
  const struct {
    const char* name;
    std::optional<std::string> medium;
    std::optional<double> seek_ms;
    std::optional<bool> serial;  // none: absent from the answer
  } cases[] = {
      {"hdd with a fast seek", "hdd", 0.1, true},
      {"ssd with a slow seek", "ssd", 9.0, false},
      {"other medium, seek 2.0 ms", "tape", 2.0, false},
      {"other medium, seek 2.1 ms", "tape", 2.1, true},
      {"seek only, 2.0 ms", std::nullopt, 2.0, false},
      {"seek only, 2.1 ms", std::nullopt, 2.1, true},
      {"other medium without seek", "tape", std::nullopt, false},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opened = db::open_job_database(dir / "photo-marmix.db");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
                             "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/a')"));
    // Parameters are numbered, so the id can be bound last, in the call that runs the statement.
    auto st = opened->prepare("UPDATE sources SET disk_medium=?2, seek_ms=?3 WHERE id=?1");
    ASSERT_TRUE(st) << st.error();
    st->bind_opt_text(2, c.medium);
    if (c.seek_ms)
      st->bind(3, *c.seek_ms);
    else
      st->bind_null(3);
    ASSERT_TRUE(st->bind(1, 1).run());
    auto kinds = source_disk_kinds(*opened, 1);
    ASSERT_TRUE(kinds) << kinds.error();
    // A stored medium that is neither hdd nor ssd still yields an entry, false without a seek
    // time; only a source with nothing stored yields none.
    if (c.serial)
      EXPECT_EQ(*kinds, (std::map<std::int64_t, bool>{{1, *c.serial}}));
    else
      EXPECT_TRUE(kinds->empty());
  }
}

TEST_F(StoredProfiles, WritingFollowsTheSampleRules) {
  auto stored = load_disk_profiles(db_, 1);
  ASSERT_TRUE(stored);
  std::map<std::int64_t, DiskProfile> profiles;
  const ProbeResult five{true, 0.7, 5};
  profiles[1] = decide_profile(std::nullopt, five, stored->at(1));  // keeps hdd, seek not written
  // A fresh system answer replaces the stored one, medium and bus together; the empty probe leaves
  // the seek time null.
  profiles[2] = decide_profile(OsDiskInfo{DiskMedium::hdd, "USB"}, ProbeResult{}, stored->at(2));
  profiles[5] = decide_profile(std::nullopt, five, std::nullopt);  // nothing stored: 5 samples are enough
  // Takes the profiles loaded before the decisions, since whether 5 samples may be written depends
  // on what was stored then.
  ASSERT_TRUE(write_disk_profiles(db_, profiles, *stored));
  auto after = load_disk_profiles(db_, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(1), (StoredDiskProfile{DiskMedium::hdd, DiskOrigin::probe, 9.5, std::nullopt}));
  EXPECT_EQ(after->at(2), (StoredDiskProfile{DiskMedium::hdd, DiskOrigin::os, std::nullopt, "USB"}));
  // 0.7 ms is within the 2.0 ms limit, hence ssd.
  EXPECT_EQ(after->at(5), (StoredDiskProfile{DiskMedium::ssd, DiskOrigin::probe, 0.7, std::nullopt}));
}

}  // namespace
}  // namespace pm::scan
