/*
 * Checks how plan_comparison_disks sorts files into per-volume groups and how fast_copy_map uses
 * those groups to pick which copy of a file to read. Small records become a MediaList through
 * media(), JobWithSources supplies a job database with stored disk profiles, and FakeVolumes
 * stands in for the lookup of volume keys. The plan yields a group number per file, then a serial
 * flag and a reader count per group; the file groups and serial flags are what the copy map takes
 * as input. The last test uses real mounts instead of invented keys and skips itself when the
 * machine offers just one usable mount.
 */
#include "core/analysis/disk_plan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "platform/linux/mountinfo.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using Groups = std::vector<std::uint32_t>;
using Flags = std::vector<std::uint8_t>;
using Readers = std::vector<std::uint64_t>;
using Positions = std::vector<std::uint32_t>;

// Both digests are 64 characters long, because the tests expect a shorter key to replace nothing.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "b";

// Rows fill these fields by position, so their order matters. The defaults make records copies of
// one another with a size above zero, and a row spells out a digest or size just where that should
// change.
struct Rec {
  std::int64_t source_id = 1;
  std::string root;
  std::string blake3 = kDigestA;
  std::int64_t size = 100;
};

// Items keep the order of the records, so position i in an expected vector speaks of record i. Ids
// start at 1 and are therefore one more than the position.
MediaList media(const std::vector<Rec>& recs) {
  MediaList list;
  std::int64_t id = 0;
  for (const Rec& r : recs) {
    Media m;
    m.id = ++id;
    m.source_id = r.source_id;
    m.root = list.texts.intern(r.root);
    m.rel = list.texts.add("a.jpg");
    m.blake3 = list.texts.add(r.blake3);
    m.size = r.size;
    m.kind = list.texts.intern("photo");
    list.items.push_back(m);
  }
  return list;
}

// A stored disk profile: medium and seek time as the scan would leave them.
struct Profile {
  std::int64_t source_id;
  // Without a value the column is set to NULL, which is how the tests express a source that was
  // not fully profiled.
  std::optional<std::string> medium;
  std::optional<double> seek_ms;
};

// A fresh job 1 whose sources 1..`sources` exist, with the given profiles.
class JobWithSources {
 public:
  // Failures are reported with EXPECT because a gtest ASSERT cannot be used in a constructor. The
  // early returns leave an object whose database may be unopened or only partly filled, while the
  // test itself goes on.
  JobWithSources(int sources, const std::vector<Profile>& profiles) {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    db_ = std::move(*opened);
    // The sources must exist before the profiles are written: an UPDATE that matches no row is not
    // an SQL error, so a profile for an id above `sources` would silently change nothing.
    for (int s = 1; s <= sources; ++s) test::add_source(db_, 1, s, "/src/" + std::to_string(s));
    for (const Profile& p : profiles) {
      auto st = db_.prepare("UPDATE sources SET disk_medium=?2, seek_ms=?3 WHERE id=?1");
      EXPECT_TRUE(st) << st.error();
      if (!st) return;
      st->bind(1, p.source_id).bind_opt_text(2, p.medium);
      // A missing seek time is bound as NULL and not as 0, which would read as a very fast disk.
      if (p.seek_ms)
        st->bind(3, *p.seek_ms);
      else
        st->bind_null(3);
      auto done = st->run();
      EXPECT_TRUE(done) << done.error();
    }
  }
  db::JobDatabase& db() { return db_; }

 private:
  // Declared before db_ so that it is destroyed after it: the database closes before its folder
  // goes away.
  test::TempDir dir_;
  db::JobDatabase db_;
};

// Volume keys by root text, counting how often each root is asked for.
struct FakeVolumes {
  std::map<std::string, std::uint64_t> keys;
  std::map<std::string, int> asked;
  // The returned function holds a pointer to this object, which must outlive it and stay in place.
  // A root that is not in `keys` makes at() throw, so a forgotten entry cannot pass for a volume.
  VolumeKeyFn fn() {
    return [this](std::string_view root) {
      ++asked[std::string(root)];
      return keys.at(std::string(root));
    };
  }
};

// Group numbers are dense and follow the first appearance of a key, not its value: keys 7, 3, 7, 9
// give groups 0, 1, 0, 2. The single source is an ssd, so the groups here are expected to be
// parallel.
TEST(ComparisonDiskPlan, GroupsFollowVolumeKeysInFirstSeenOrder) {
  FakeVolumes volumes;
  volumes.keys = {{"/mnt/usb/Photos", 7}, {"/mnt/usb/Videos", 7}, {"/home/me/Pictures", 3}, {"/srv/share", 9}};
  const struct {
    const char* name;
    std::vector<std::string> roots;
    Groups groups;
  } cases[] = {
      {"two roots with one key share a group", {"/mnt/usb/Photos", "/mnt/usb/Videos"}, {0, 0}},
      {"another key opens another group",
       {"/mnt/usb/Photos", "/home/me/Pictures", "/mnt/usb/Videos", "/srv/share"},
       {0, 1, 0, 2}},
      {"numbered by the list, not by key", {"/srv/share", "/home/me/Pictures", "/mnt/usb/Photos"}, {0, 1, 2}},
      {"a root met again keeps its group",
       {"/home/me/Pictures", "/mnt/usb/Photos", "/home/me/Pictures", "/mnt/usb/Photos"},
       {0, 1, 0, 1}},
      {"no files, no groups", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWithSources job(1, {{1, "ssd", std::nullopt}});
    std::vector<Rec> recs;
    for (const auto& r : c.roots) recs.push_back({1, r});
    // The counts add up across cases, so without this a root used in an earlier case would show
    // more than one lookup.
    volumes.asked.clear();
    auto plan = plan_comparison_disks(job.db(), 1, media(recs), volumes.fn());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->file_group, c.groups);
    // The highest group number plus one is the group count; an empty list is handled apart because
    // max_element would return end().
    const std::size_t groups = c.groups.empty() ? 0 : *std::max_element(c.groups.begin(), c.groups.end()) + 1;
    EXPECT_EQ(plan->serial, Flags(groups, 0));
    EXPECT_EQ(plan->readers, Readers(groups, kParallelReaders));
    for (const auto& [root, n] : volumes.asked) EXPECT_EQ(n, 1) << root;  // once per root, not per file
  }
}

// One slow or unprofiled source makes its whole group serial with one reader, wherever its files
// stand in the list. For a medium other than ssd or hdd the seek time decides: 2.0 ms still gets 8
// readers, 2.1 ms gets 1. An hdd source without files in the list does not slow the groups of
// others.
TEST(ComparisonDiskPlan, GroupIsSerialWhenAnyOfItsSourcesIsSlowOrUnprofiled) {
  FakeVolumes volumes;
  volumes.keys = {{"/a", 1}, {"/a2", 1}, {"/b", 2}};
  const struct {
    const char* name;
    int sources;
    std::vector<Profile> profiles;
    std::vector<Rec> recs;
    Groups groups;
    Flags serial;
    // The literal 8 in the rows equals kParallelReaders, so a change of that constant means
    // changing the rows too.
    Readers readers;
  } cases[] = {
      {"no stored profiles: every group serial", 2, {}, {{1, "/a"}, {2, "/b"}}, {0, 1}, {1, 1}, {1, 1}},
      {"ssd alone is fast", 1, {{1, "ssd", std::nullopt}}, {{1, "/a"}}, {0}, {0}, {8}},
      {"ssd beside an unprofiled source", 2, {{1, "ssd", std::nullopt}}, {{1, "/a"}, {2, "/a2"}}, {0, 0}, {1}, {1}},
      {"unprofiled source first, then ssd", 2, {{2, "ssd", std::nullopt}}, {{1, "/a"}, {2, "/a2"}}, {0, 0}, {1}, {1}},
      {"a fast source does not clear an hdd's mark",
       2,
       {{1, "hdd", std::nullopt}, {2, "ssd", std::nullopt}},
       {{1, "/a"}, {2, "/a2"}, {1, "/a"}},
       {0, 0, 0},
       {1},
       {1}},
      {"hdd and ssd on different volumes",
       2,
       {{1, "hdd", std::nullopt}, {2, "ssd", std::nullopt}},
       {{2, "/b"}, {1, "/a"}},
       {0, 1},
       {0, 1},
       {8, 1}},
      {"other medium, seek 2.0 ms", 1, {{1, "usb", 2.0}}, {{1, "/a"}}, {0}, {0}, {8}},
      {"other medium, seek 2.1 ms", 1, {{1, "usb", 2.1}}, {{1, "/a"}}, {0}, {1}, {1}},
      {"seek only, 2.1 ms", 1, {{1, std::nullopt, 2.1}}, {{1, "/a"}}, {0}, {1}, {1}},
      {"profile of a source without files still counts as an answer",
       2,
       {{2, "hdd", std::nullopt}, {1, "ssd", std::nullopt}},
       {{1, "/a"}},
       {0},
       {0},
       {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps the profiles of one row from reaching the next.
    JobWithSources job(c.sources, c.profiles);
    auto plan = plan_comparison_disks(job.db(), 1, media(c.recs), volumes.fn());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->file_group, c.groups);
    EXPECT_EQ(plan->serial, c.serial);
    EXPECT_EQ(plan->readers, c.readers);
  }
}

// Dropping a column makes the profile query fail, and the message must still name that column when
// it reaches the caller.
TEST(ComparisonDiskPlan, FailsWithTheDatabaseErrorOfReadingProfiles) {
  JobWithSources job(1, {});
  ASSERT_TRUE(job.db().exec("PRAGMA foreign_keys=OFF; ALTER TABLE sources DROP COLUMN disk_bus"));
  auto plan = plan_comparison_disks(job.db(), 1, media({{1, "/src/1"}}), volume_key_by_text);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().find("disk_bus"), std::string::npos) << plan.error();
}

// Entry i of the map is the position to read file i from, and a file without a replacement maps to
// itself. With slow, fast, slow, fast copies of one content the map is 1, 1, 1, 3: both slow files
// go to the first fast copy, while the second fast one stays put.
TEST(FastCopyMap, SlowFilesReadFromTheFirstFastCopy) {
  const std::string light = "u" + std::string(32, 'c');
  const struct {
    const char* name;
    std::vector<Rec> recs;  // root "/slow" lies in group 0 (serial), "/fast" in group 1
    Positions map;
  } cases[] = {
      {"slow file read from its fast copy", {{1, "/slow"}, {1, "/fast"}}, {1, 1}},
      {"fast copy before the slow file", {{1, "/fast"}, {1, "/slow"}}, {0, 0}},
      {"fast copy of size 0 replaces nothing", {{1, "/slow", kDigestA, 0}, {1, "/fast", kDigestA, 0}}, {0, 1}},
      {"light key replaces nothing", {{1, "/slow", light}, {1, "/fast", light}}, {0, 1}},
      {"digest one digit short replaces nothing",
       {{1, "/slow", kDigestA.substr(1)}, {1, "/fast", kDigestA.substr(1)}},
       {0, 1}},
      {"two fast copies: the first is read",
       {{1, "/slow"}, {1, "/fast"}, {1, "/slow"}, {1, "/fast"}},
       {1, 1, 1, 3}},
      {"other content is not replaced", {{1, "/slow", kDigestB}, {1, "/fast"}}, {0, 1}},
      {"copies on slow disks only", {{1, "/slow"}, {1, "/slow"}}, {0, 1}},
      {"fast copies stay where they are", {{1, "/fast"}, {1, "/fast"}}, {0, 1}},
      {"each content its own first copy",
       {{1, "/slow", kDigestB}, {1, "/slow"}, {1, "/fast"}, {1, "/fast", kDigestB}},
       {3, 2, 2, 3}},
  };
  // Indexed by group number, so group 0 is serial and group 1 is not, matching the numbers given
  // out by root below.
  const Flags serial{1, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Groups groups;
    for (const Rec& r : c.recs) groups.push_back(r.root == "/slow" ? 0 : 1);
    EXPECT_EQ(fast_copy_map(media(c.recs), groups, serial), c.map);
  }
}

// Feeds the real plan into the map. File 0 on the hdd has its content on the ssd at position 2,
// file 1 has no copy, and so the result is 2, 1, 2.
TEST(FastCopyMap, FollowsThePlan) {
  // Source 1 is an hdd, source 2 an ssd on another volume.
  JobWithSources job(2, {{1, "hdd", std::nullopt}, {2, "ssd", std::nullopt}});
  FakeVolumes volumes;
  volumes.keys = {{"/hdd", 1}, {"/ssd", 2}};
  const MediaList list = media({{1, "/hdd", kDigestA}, {1, "/hdd", kDigestB}, {2, "/ssd", kDigestA}});
  auto plan = plan_comparison_disks(job.db(), 1, list, volumes.fn());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(fast_copy_map(list, plan->file_group, plan->serial), (Positions{2, 1, 2}));
}

// A folder made under `parent` and removed with everything in it.
class FolderUnder {
 public:
  explicit FolderUnder(const std::filesystem::path& parent) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string tmpl = (parent / "pm-disk-plan-XXXXXX").string();
    // On failure path_ stays empty, which the caller can test and which keeps the destructor from
    // removing anything.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~FolderUnder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // leave a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the first object still uses
  // it.
  FolderUnder(const FolderUnder&) = delete;
  FolderUnder& operator=(const FolderUnder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ComparisonDiskPlan, RealMountsFormOneGroupEach) {
  test::TempDir here;
  auto& mounts = platform::system_mounts();
  const auto here_mount = mounts.mount_of(here.path().string());
  ASSERT_TRUE(here_mount) << "no mount holds " << here.path();
  // Another writable temporary place on a different mount.
  std::optional<std::filesystem::path> elsewhere;
  for (const char* candidate : {"/dev/shm", "/tmp", "/var/tmp"}) {
    // Creating an entry in a folder takes both write and search permission on it.
    if (::access(candidate, W_OK | X_OK) != 0) continue;
    const auto m = mounts.mount_of(candidate);
    if (m && m->mount_point != here_mount->mount_point) {
      elsewhere = candidate;
      break;
    }
  }
  if (!elsewhere)
    GTEST_SKIP() << "no writable temporary folder on a mount other than " << here_mount->mount_point;
  FolderUnder other(*elsewhere);
  ASSERT_FALSE(other.path().empty()) << "cannot make a folder under " << *elsewhere;

  JobWithSources job(3, {{1, "ssd", std::nullopt}, {2, "ssd", std::nullopt}, {3, "ssd", std::nullopt}});
  std::filesystem::create_directories(here / "Photos");
  std::filesystem::create_directories(here / "Videos");
  // The folder on the other mount stands between the two that share one, so the expected groups 0,
  // 1, 0 need the third file to find its way back to group 0.
  const MediaList list = media(
      {{1, (here / "Photos").string()}, {2, other.path().string()}, {3, (here / "Videos").string()}});
  auto plan = plan_comparison_disks(job.db(), 1, list, [](std::string_view p) { return platform::volume_key(p); });
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->file_group, (Groups{0, 1, 0}));
  EXPECT_EQ(plan->readers, (Readers{kParallelReaders, kParallelReaders}));
}

}  // namespace
}  // namespace pm::analysis
