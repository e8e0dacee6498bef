#include "core/sources/walk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <fmt/format.h>

#include "tests/support/capabilities.hpp"
#include "tests/support/temp.hpp"

namespace pm::sources {
namespace {

namespace fs = std::filesystem;
using test::drop_dac_capabilities;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* tag_name(EntryTag tag) {
  static const char* kNames[] = {"skip", "placeholder", "package", "media", "sidecar", "archive", "failed"};
  return kNames[static_cast<int>(tag)];
}

// One line per entry: rel_path, class, its text or media kind, ext, size.
std::string describe(const WalkEntry& e) {
  std::string what = e.cls.text;
  if (e.cls.tag == EntryTag::media) what = e.cls.media == MediaKind::photo ? "photo" : "video";
  return fmt::format("{}|{}|{}|{}|{}", e.rel_path, tag_name(e.cls.tag), what, e.ext, e.size);
}

std::vector<std::string> walk_lines(const std::string& root, unsigned workers = 0,
                                    const PlaceholderTest& placeholder = is_cloud_placeholder) {
  std::vector<std::string> lines;
  auto done = walk_source(root, placeholder, workers, [&](const WalkEntry& e) {
    lines.push_back(describe(e));
    return WalkStep::go_on;
  });
  EXPECT_TRUE(done) << (done ? "" : done.error());
  return lines;
}

void make_dir(const fs::path& p) { fs::create_directories(p); }

TEST(Walk, OrderIsByNameBytesFoldersAfterTheirParentsEntries) {
  TempDir dir;
  dir.write("b.jpg", "bb");
  dir.write("a.jpg", "a");
  dir.write("C.jpg", "ccc");
  dir.write("A/x.jpg", "x");
  dir.write("A/B/y.mov", "yy");
  dir.write("B/z.xmp", "z");
  EXPECT_THAT(walk_lines(dir.path()),
              ElementsAre("C.jpg|media|photo|jpg|3", "a.jpg|media|photo|jpg|1", "b.jpg|media|photo|jpg|2",
                          "A/x.jpg|media|photo|jpg|1", "A/B/y.mov|media|video|mov|2", "B/z.xmp|sidecar||xmp|1"));
}

TEST(Walk, SkipRulesTable) {
  TempDir dir;
  for (const char* folder : {"System Volume Information", "$RECYCLE.BIN", "@eaDir", "Catalog Previews.lrdata",
                             ".lrdata", "lost+found", ".Trash-1000"})
    dir.write(std::string(folder) + "/inside.jpg", "never listed");
  dir.write("Photos Library.photoslibrary/inside.jpg", "never listed");
  dir.write("file.photoslibrary", "f");
  dir.write(".IMG_0001.HEIC.icloud", "12345");
  dir.write("..icloud", "1");
  dir.write("Thumbs.db", "1");
  dir.write("real/a.jpg", "a");
  fs::create_directory_symlink("real", dir / "link-to-folder");
  fs::create_directory_symlink("loop", dir / "loop");
  fs::create_symlink("real/a.jpg", dir / "link-to-file.jpg");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  const std::vector<std::string> lines = walk_lines(dir.path());
  EXPECT_THAT(lines, ElementsAre("$RECYCLE.BIN|skip|system or preview folder (not opened)|bin|0",
                                 "..icloud|skip|not media (.icloud)|icloud|1",
                                 ".IMG_0001.HEIC.icloud|placeholder||heic|5",
                                 ".Trash-1000|skip|system or preview folder (not opened)||0",
                                 ".lrdata|skip|system or preview folder (not opened)||0",
                                 "@eaDir|skip|system or preview folder (not opened)||0",
                                 "Catalog Previews.lrdata|skip|system or preview folder (not opened)|lrdata|0",
                                 "Photos Library.photoslibrary|package||photoslibrary|0",
                                 "System Volume Information|skip|system or preview folder (not opened)||0",
                                 "Thumbs.db|skip|junk (os/lightroom)|db|1",
                                 "file.photoslibrary|skip|not media (.photoslibrary)|photoslibrary|1",
                                 "link-to-file.jpg|skip|symlink (not followed)|jpg|0",
                                 "link-to-folder|skip|symlink (not followed)||0",
                                 "loop|skip|symlink (not followed)||0",
                                 "lost+found|skip|system or preview folder (not opened)||0",
                                 "pipe.jpg|skip|not a regular file|jpg|0", "real/a.jpg|media|photo|jpg|1"));
}

TEST(Walk, NamesAreBytesAndCaseTwinsStayApart) {
  TempDir dir;
  const std::string latin1 = "caf\xE9.jpg";
  dir.write("Trip/a.jpg", "1");
  dir.write("trip/a.jpg", "22");
  dir.write(latin1, "333");
  std::vector<WalkEntry> got;
  ASSERT_TRUE(walk_source(dir.path().string(), is_cloud_placeholder, 0, [&](const WalkEntry& e) {
    got.push_back(e);
    return WalkStep::go_on;
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rel_path, latin1);
  EXPECT_EQ(got[0].path, (dir.path() / latin1).string());
  EXPECT_EQ(got[0].cls, EntryClass::of_media(MediaKind::photo));
  EXPECT_EQ(got[1].rel_path, "Trip/a.jpg");
  EXPECT_EQ(got[2].rel_path, "trip/a.jpg");
  EXPECT_EQ(got[2].size, 2u);
  struct stat st {};
  ASSERT_EQ(::stat(got[0].path.c_str(), &st), 0);  // the exact bytes reopen the file
  ASSERT_TRUE(got[0].identity);
  EXPECT_EQ(got[0].identity->inode, st.st_ino);
  EXPECT_EQ(got[0].mtime, st.st_mtim.tv_sec);
}

TEST(Walk, TakeoutContextComesFromThePathBelowTheRoot) {
  TempDir dir;
  dir.write("Takeout/Google Photos/Trip/IMG_1.jpg.json", "{}");
  dir.write("Takeout/Drive/notes.json", "{}");
  EXPECT_THAT(walk_lines(dir.path()), ElementsAre("Takeout/Drive/notes.json|skip|not media (.json)|json|2",
                                                  "Takeout/Google Photos/Trip/IMG_1.jpg.json|sidecar||json|2"));
  EXPECT_THAT(walk_lines(dir / "Takeout"), ElementsAre("Drive/notes.json|skip|not media (.json)|json|2",
                                                       "Google Photos/Trip/IMG_1.jpg.json|skip|not media (.json)|json|2"));
}

TEST(Walk, RootsThatAreFilesLinksOrMissing) {
  TempDir dir;
  dir.write("Photos.ZIP", "zz");
  dir.write("x/IMG_1.JPG", "i");
  dir.write("real/a.jpg", "a");
  fs::create_directory_symlink("real", dir / "root-link");
  EXPECT_THAT(walk_lines(dir / "Photos.ZIP"), ElementsAre("Photos.ZIP|archive||zip|2"));
  EXPECT_THAT(walk_lines(dir / "x/IMG_1.JPG"), ElementsAre("IMG_1.JPG|media|photo|jpg|1"));
  EXPECT_THAT(walk_lines(dir / "root-link"), ElementsAre("a.jpg|media|photo|jpg|1"));
  EXPECT_THAT(walk_lines(dir / "x/"), ElementsAre("IMG_1.JPG|media|photo|jpg|1"));

  auto missing = walk_source((dir / "gone").string(), is_cloud_placeholder, 0, [](const WalkEntry&) {
    ADD_FAILURE() << "nothing is handed for a missing root";
    return WalkStep::go_on;
  });
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("No such file"));
}

TEST(Walk, StopEndsTheWalkAndPlaceholderTestIsAsked) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write(fmt::format("d{:02}/f.jpg", i), "x");
  for (unsigned workers : {0u, 8u}) {
    SCOPED_TRACE(workers);
    int seen = 0;
    ASSERT_TRUE(walk_source(dir.path().string(), is_cloud_placeholder, workers, [&](const WalkEntry&) {
      ++seen;
      return WalkStep::stop;
    }));
    EXPECT_EQ(seen, 1);
  }
  const PlaceholderTest every_d07 = [](std::string_view path, const ListedEntry& e) {
    return path.find("/d07/") != std::string_view::npos && e.is_regular;
  };
  const auto lines = walk_lines(dir.path(), 0, every_d07);
  EXPECT_EQ(lines[7], "d07/f.jpg|placeholder||jpg|1");
}

// A tree wider than the prefetch window, with skip rules and failures mixed
// in, must come out the same whatever the number of listing workers.
TEST(Walk, ListingWorkersDoNotChangeTheOutput) {
  TempDir dir;
  int folders = 0;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 50; ++b) {
      const std::string base = fmt::format("top{:02}/mid{:02}", a, b);
      dir.write(base + "/IMG_" + std::to_string(b) + ".jpg", std::string(b, 'x'));
      if (b % 7 == 0) dir.write(base + "/@eaDir/thumb.jpg", "t");
      if (b % 11 == 0) dir.write(base + "/deep/deeper/clip.mp4", "v");
      ++folders;
    }
  }
  ASSERT_GT(folders, 512);
  const auto serial = walk_lines(dir.path(), 0);
  for (unsigned workers : {2u, 8u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(walk_lines(dir.path(), workers), serial);
  }
  // A slow step lets the workers run ahead until the prefetch window is
  // full; the walk must still finish with the same output.
  std::vector<std::string> slow;
  ASSERT_TRUE(walk_source(dir.path().string(), is_cloud_placeholder, 8, [&](const WalkEntry& e) {
    if (slow.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slow.push_back(describe(e));
    return WalkStep::go_on;
  }));
  EXPECT_EQ(slow, serial);
  EXPECT_EQ(std::count_if(serial.begin(), serial.end(), [](const std::string& l) { return l.find("IMG_") != std::string::npos; }),
            600);
}

// Walks under a plan; the lines and the number of workers that ran.
struct PlannedWalk {
  std::vector<std::string> lines;
  unsigned workers = 0;
};
PlannedWalk walk_planned(const std::string& root, const ListingPlan& plan) {
  PlannedWalk out;
  auto done = walk_source(root, is_cloud_placeholder, plan, [&](const WalkEntry& e) {
    out.lines.push_back(describe(e));
    return WalkStep::go_on;
  });
  EXPECT_TRUE(done) << (done ? "" : done.error());
  if (done) out.workers = *done;
  return out;
}

// Workers started part-way through a walk, when its first listings came
// back at memory speed, take over the folders still to walk: the output is
// the one the walk's own thread gives alone, whichever answer the warm test
// gives and whenever it gives it.
TEST(Walk, WorkersStartedWhenWarmDoNotChangeTheOutput) {
  TempDir dir;
  // Enough entries at the top for a sample, then nested folders, names
  // that are not UTF-8, links and a file that vanishes before its folder
  // is listed.
  for (int i = 0; i < 300; ++i) dir.write(fmt::format("top_{:03}.jpg", i), std::string(i % 7, 'x'));
  for (int a = 0; a < 30; ++a)
    for (int b = 0; b < 4; ++b) dir.write(fmt::format("f{:02}/g{}/deep/IMG_{}.JPG", a, b, b), "v");
  dir.write("caf\xE9/\xFF\xFE.jpg", "latin");
  dir.write("zz/gone.jpg", "g");
  dir.write("zz/stays.jpg", "s");
  fs::create_directory_symlink(dir / "f00", dir / "f05/link-up");
  fs::create_symlink("top_000.jpg", dir / "link.jpg");
  const std::string root = dir.path().string();

  struct Case {
    const char* name;
    ListingPlan plan;
    bool asked;         // the warm test is consulted
    unsigned workers;   // that ran
  };
  int asked = 0;
  // Every warm test removes the file on its first call, so each walk meets
  // the tree in the same state at the same point.
  auto remove_then = [&](bool answer) {
    return WarmTest([&, answer](const ListingTiming& t) {
      EXPECT_GE(t.folders + t.entries, kWarmSampleItems);
      if (asked++ == 0) fs::remove(dir / "zz/gone.jpg");
      return answer;
    });
  };
  const std::vector<Case> cases = {
      {"warm at the first sample", {0, 8, remove_then(true)}, true, 8},
      {"never warm", {0, 8, remove_then(false)}, true, 0},
      {"two workers when warm", {0, 2, remove_then(true)}, true, 2},
  };
  // The reference: one thread, the file removed before the walk reached it.
  const PlannedWalk serial = walk_planned(root, {0, 8, remove_then(false)});
  ASSERT_GE(asked, 2);  // a cold answer asks again after the next sample
  EXPECT_EQ(serial.workers, 0u);
  EXPECT_EQ(std::count(serial.lines.begin(), serial.lines.end(), "zz/stays.jpg|media|photo|jpg|1"), 1);
  EXPECT_EQ(std::count(serial.lines.begin(), serial.lines.end(), "zz/gone.jpg|media|photo|jpg|1"), 0);
  EXPECT_EQ(std::count(serial.lines.begin(), serial.lines.end(), "f05/link-up|skip|symlink (not followed)||0"), 1);
  EXPECT_EQ(serial.lines.back(), "zz/stays.jpg|media|photo|jpg|1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("zz/gone.jpg", "g");
    asked = 0;
    const PlannedWalk got = walk_planned(root, c.plan);
    EXPECT_EQ(asked > 0, c.asked);
    EXPECT_EQ(got.workers, c.workers);
    EXPECT_EQ(got.lines, serial.lines);
  }
  // Workers from the start never ask; no workers at all never ask either.
  for (const ListingPlan& plan : {ListingPlan{8, 8, remove_then(true)}, ListingPlan{0, 0, remove_then(true)}}) {
    asked = 0;
    const PlannedWalk got = walk_planned(root, plan);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(got.workers, plan.workers);
    EXPECT_EQ(got.lines, serial.lines);
  }
}

// What a folder walk's prepare made of one folder: its entries described,
// with their full paths.
struct Described final : FolderWork {
  std::vector<std::string> lines;
};

std::vector<std::string> walk_folder_lines(const std::string& root, const ListingPlan& plan,
                                           std::size_t stop_after_folders = 0) {
  std::vector<std::string> lines;
  std::size_t folders = 0;
  auto done = walk_source_folders(
      root, is_cloud_placeholder, plan,
      [](std::vector<WalkEntry>& entries) {
        auto out = std::make_unique<Described>();
        for (const WalkEntry& e : entries) out->lines.push_back(describe(e) + "|" + e.path);
        return out;
      },
      [&](std::unique_ptr<FolderWork> work) {
        auto& d = static_cast<Described&>(*work);
        lines.insert(lines.end(), d.lines.begin(), d.lines.end());
        return ++folders == stop_after_folders ? WalkStep::stop : WalkStep::go_on;
      });
  EXPECT_TRUE(done) << (done ? "" : done.error());
  return lines;
}

// Walking by folders, with each folder prepared on whichever thread listed
// it, hands on exactly the entries, paths and order the entry walk gives on
// one thread, under every plan, for a tree wider than the prefetch window
// with empty folders, skip rules, links and names that are not UTF-8, and
// for roots that are files, links or missing.
TEST(Walk, ByFoldersGivesWhatTheEntryWalkGives) {
  TempDir dir;
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 45; ++b) {
      const std::string base = fmt::format("t/top{:02}/mid{:02}", a, b);
      dir.write(base + "/IMG_" + std::to_string(b) + ".jpg", std::string(b, 'x'));
      if (b % 9 == 0) dir.write(base + "/@eaDir/thumb.jpg", "t");
      if (b % 10 == 0) make_dir(dir / base / "empty");
      if (b % 11 == 0) dir.write(base + "/deep/deeper/clip.mp4", "v");
    }
  dir.write("t/caf\xE9/\xFF\xFE.jpg", "latin");
  dir.write("t/Lib.photoslibrary/x.jpg", "p");
  fs::create_directory_symlink(dir / "t/top00", dir / "t/top03/link-up");
  fs::create_symlink("nowhere.jpg", dir / "t/dangling.jpg");
  const std::string tree = (dir / "t").string();
  const WarmTest warm = [](const ListingTiming&) { return true; };
  const struct {
    const char* name;
    ListingPlan plan;
  } plans[] = {
      {"one thread", {0, 0, {}}},
      {"two workers", {2, 0, {}}},
      {"eight workers", {8, 0, {}}},
      {"workers once warm", {0, 8, warm, 1}},
  };
  for (const std::string& root : {tree, tree + "/top03", (dir / "t/top01/mid02/IMG_2.jpg").string(),
                                  (dir / "t/top03/link-up").string(), (dir / "gone").string()}) {
    SCOPED_TRACE(root);
    std::vector<std::string> want;
    const auto walked = walk_source(root, is_cloud_placeholder, 0, [&](const WalkEntry& e) {
      want.push_back(describe(e) + "|" + e.path);
      return WalkStep::go_on;
    });
    if (!walked) {
      EXPECT_FALSE(walk_source_folders(root, is_cloud_placeholder, {}, {}, {}));
      continue;
    }
    for (const auto& p : plans) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(walk_folder_lines(root, p.plan), want);
    }
  }
  // A stop ends the walk after the folders taken so far.
  const auto first_two = walk_folder_lines(tree, {8, 0, {}}, 2);
  std::vector<std::string> want;
  ASSERT_TRUE(walk_source(tree, is_cloud_placeholder, 0, [&](const WalkEntry& e) {
    want.push_back(describe(e) + "|" + e.path);
    return WalkStep::go_on;
  }));
  // The root holds only folders and links; its first subfolder a few entries.
  ASSERT_GE(first_two.size(), 2u);
  EXPECT_EQ(first_two, std::vector<std::string>(want.begin(), want.begin() + first_two.size()));
  EXPECT_LT(first_two.size(), 10u);
}

TEST(Walk, MemorySpeedIsAFewMicrosecondsPerListedItem) {
  using std::chrono::microseconds;
  struct Case {
    std::uint64_t folders, entries;
    std::chrono::nanoseconds spent;
    bool warm;
  } cases[] = {
      {10, 500, microseconds(2500), true},      // 5 us an item: cached
      {10, 246, kWarmMaxPerItem * 256, true},   // exactly the limit
      {10, 246, kWarmMaxPerItem * 256 + std::chrono::nanoseconds(1), false},
      {12, 300, std::chrono::milliseconds(90), false},  // seeks on a spinning disk
      {0, 0, std::chrono::nanoseconds(0), false},       // nothing listed tells nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.folders << "/" << c.entries << " in " << c.spent.count() << " ns");
    EXPECT_EQ(listed_at_memory_speed({c.folders, c.entries, c.spent}), c.warm);
  }
}

// A folder swapped for a link after its parent was listed must not lead the
// walk outside the source.
TEST(Walk, FolderSwappedForALinkAfterListingIsNotFollowed) {
  TempDir outside;
  outside.write("secret.jpg", "s");
  TempDir dir;
  dir.write("a.jpg", "a");
  dir.write("sub/inside.jpg", "i");
  std::vector<std::string> lines;
  ASSERT_TRUE(walk_source(dir.path().string(), is_cloud_placeholder, 0, [&](const WalkEntry& e) {
    if (lines.empty()) {
      fs::rename(dir / "sub", dir / "moved");
      fs::create_directory_symlink(outside.path(), dir / "sub");
    }
    lines.push_back(describe(e));
    return WalkStep::go_on;
  }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a.jpg|media|photo|jpg|1");
  EXPECT_THAT(lines[1], ::testing::StartsWith("sub|failed|cannot list folder: "));
}

TEST(Walk, MountPointInsideTheSourceIsNotCrossed) {
  TempDir dir;
  dir.write("a.jpg", "a");
  make_dir(dir / "mnt");
  if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{dir / "mnt"};
  const int fd = ::open((dir / "mnt/inside.jpg").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto serial = walk_lines(dir.path(), 0);
  const auto parallel = walk_lines(dir.path(), 8);
  EXPECT_THAT(serial, ElementsAre("a.jpg|media|photo|jpg|1", "mnt|skip|symlink (not followed)||0"));
  EXPECT_EQ(parallel, serial);
}

TEST(Walk, UnreadableFolderGivesOneFailedEntryAndTheWalkGoesOn) {
  TempDir dir;
  dir.write("a/1.jpg", "1");
  dir.write("b/secret.jpg", "2");
  dir.write("b/sub/deeper.jpg", "3");
  dir.write("c/3.jpg", "3");
  ASSERT_EQ(::chmod((dir / "b").c_str(), 0), 0);
  const std::string root = dir.path().string();
  for (unsigned workers : {0u, 8u}) {
    SCOPED_TRACE(workers);
    // 8 workers from the start, or on the walk's thread until the root's
    // listing is found warm.
    const ListingPlan plan{workers, 8, [](const ListingTiming&) { return true; }, 1};
    EXPECT_EXIT(
        {
          drop_dac_capabilities();
          std::vector<std::string> lines;
          (void)walk_source(root, is_cloud_placeholder, plan, [&](const WalkEntry& e) {
            lines.push_back(describe(e));
            return WalkStep::go_on;
          });
          const bool ok = lines.size() == 3 && lines[0] == "a/1.jpg|media|photo|jpg|1" &&
                          lines[1] == "b|failed|cannot list folder: Permission denied (os error 13)||0" &&
                          lines[2] == "c/3.jpg|media|photo|jpg|1";
          if (!ok)
            for (const auto& l : lines) fprintf(stderr, "%s\n", l.c_str());
          _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        drop_dac_capabilities();
        std::vector<std::string> lines;
        (void)walk_source(root + "/b", is_cloud_placeholder, 0, [&](const WalkEntry& e) {
          lines.push_back(describe(e));
          return WalkStep::go_on;
        });
        _exit(lines.size() == 1 && lines[0].starts_with("|failed|cannot list folder: ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod((dir / "b").c_str(), 0700);
}

// The application's own folders are known by identity wherever they lie
// below a root: reported once, never entered, under every listing plan and
// through the walk by folders alike; a folder that merely shares a name or
// a path prefix with one is walked as usual.
TEST(Walk, OwnFoldersAreReportedAndNeverEntered) {
  const std::string own = "Photo Marmix's own folder (not opened)";
  const struct {
    const char* name;
    std::vector<std::string> files;   // written below the temporary folder
    std::vector<std::string> own;     // own folders, relative to it
    std::string root;                 // relative to it
    std::vector<std::string> lines;
  } cases[] = {
      {"own folder at the root level",
       {"src/a.jpg", "src/data/photo-marmix.db", "src/data/thumbs/00/1.jpg", "src/z.jpg"},
       {"src/data"},
       "src",
       {"a.jpg|media|photo|jpg|1", "data|skip|" + own + "||0", "z.jpg|media|photo|jpg|1"}},
      {"own folder nested deep",
       {"src/a/b/c/d/cache/web.jpg", "src/a/b/c/d/kept.jpg", "src/a/b/c/d/cache2/x.jpg"},
       {"src/a/b/c/d/cache"},
       "src",
       {"a/b/c/d/cache|skip|" + own + "||0", "a/b/c/d/kept.jpg|media|photo|jpg|1", "a/b/c/d/cache2/x.jpg|media|photo|jpg|1"}},
      {"the root's sibling is not skipped",
       {"src/a.jpg", "src/data/b.jpg", "src-data/x.jpg"},
       {"src-data"},
       "src",
       {"a.jpg|media|photo|jpg|1", "data/b.jpg|media|photo|jpg|1"}},
      {"a folder of the same name elsewhere is not skipped",
       {"src/data/b.jpg", "home/data/x.jpg"},
       {"home/data"},
       "src",
       {"data/b.jpg|media|photo|jpg|1"}},
      {"an own path spelled another way is the same folder",
       {"src/logs/l.jpg", "src/k.jpg"},
       {"src/./logs/../logs/", "link-to-src/logs"},
       "src",
       {"k.jpg|media|photo|jpg|1", "logs|skip|" + own + "||0"}},
      {"a root reached through a link still finds them",
       {"src/logs/l.jpg", "src/k.jpg"},
       {"src/logs"},
       "link-to-src",
       {"k.jpg|media|photo|jpg|1", "logs|skip|" + own + "||0"}},
      {"a root that is an own folder is reported alone",
       {"src/a.jpg", "src/b/c.jpg"},
       {"src"},
       "src",
       {"|skip|" + own + "||0"}},
      {"a missing own folder is passed over",
       {"src/a.jpg"},
       {"gone", "src/a.jpg"},
       "src",
       {"a.jpg|media|photo|jpg|1"}},
  };
  const ListingPlan plans[] = {{0, 0, {}}, {4, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x");
    fs::create_directory_symlink(dir / "src", dir / "link-to-src");
    OwnFolders own_folders;
    for (const auto& o : c.own) own_folders.paths.push_back((dir / o).string());
    const std::string root = (dir / c.root).string();
    for (const ListingPlan& plan : plans) {
      SCOPED_TRACE(plan.workers);
      std::vector<std::string> lines;
      ASSERT_TRUE(walk_source(
          root, is_cloud_placeholder, plan,
          [&](const WalkEntry& e) {
            lines.push_back(describe(e));
            return WalkStep::go_on;
          },
          own_folders));
      EXPECT_EQ(lines, c.lines);
      std::vector<std::string> by_folders;
      ASSERT_TRUE(walk_source_folders(
          root, is_cloud_placeholder, plan,
          [](std::vector<WalkEntry>& entries) {
            auto out = std::make_unique<Described>();
            for (const WalkEntry& e : entries) out->lines.push_back(describe(e));
            return out;
          },
          [&](std::unique_ptr<FolderWork> work) {
            auto& d = static_cast<Described&>(*work);
            by_folders.insert(by_folders.end(), d.lines.begin(), d.lines.end());
            return WalkStep::go_on;
          },
          own_folders));
      EXPECT_EQ(by_folders, c.lines);
    }
  }
}

}  // namespace
}  // namespace pm::sources
