/*
 * Checks that a file reaches its target whole or not at all. A write puts the bytes in a neighbour
 * named with .partial, then renames it to the target without replacing anything. The tests cover
 * refused targets, leftover partials, failing and busy system calls, folders swapped during a
 * write, competing writers and very long paths. System calls are altered through small SysWrapper
 * subclasses passed as the last argument, and the state on disk is compared afterwards.
 */
#include "core/fs/write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "tests/core/fs/fs_helpers.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/lock_watch.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;

const std::string kBytes = "the photo's bytes";

// Every entry below `dir` that is not a real folder (files and links).
std::set<fs::path> entries(const fs::path& dir) {
  std::set<fs::path> out;
  // The iterator does not enter linked folders. is_directory follows links, so the link test has
  // to come first or a link to a folder would be left out.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_symlink() || !it->is_directory()) out.insert(it->path());
  return out;
}

TEST(SafeWrite, Situations) {
  // The suffix .partial takes 8 bytes and a name may have 255. A target of 247 bytes just fits
  // (247 + 8 = 255), while one of 255 is refused although the name itself would be legal. A
  // partial that already exists, even as a link, blocks the write and is left alone.
  const struct {
    const char* name;
    std::function<void(test::RootedDir&)> setup;
    std::string rel_target;  // below dir
    std::string says;        // error start; empty: written
    std::vector<std::pair<std::string, std::string>> after;  // files (below dir) and their bytes
  } cases[] = {
      {"new file", {}, "root/a.jpg", "", {{"root/a.jpg", kBytes}}},
      {"non-UTF-8 name kept exact", {}, "root/\xff\xfe.jpg", "", {{"root/\xff\xfe.jpg", kBytes}}},
      {"existing file never replaced",
       [](auto& d) { d.dir.write("root/a.jpg", "old"); },
       "root/a.jpg", "File exists (os error 17)", {{"root/a.jpg", "old"}}},
      {"stale partial blocks the target",
       [](auto& d) { d.dir.write("root/a.jpg.partial", "stale"); },
       "root/a.jpg", "File exists (os error 17)", {{"root/a.jpg.partial", "stale"}}},
      {"outside every root", {}, "out/a.jpg", "outside the writable roots: ", {}},
      {"through a linked folder leading outside",
       [](auto& d) { fs::create_directory_symlink(d.out, d.root / "pics"); },
       "root/pics/a.jpg", "outside the writable roots: ", {}},
      {"onto a link",
       [](auto& d) {
         // The link points to a file inside the root, so the refusal is about the link itself and
         // not about where it leads.
         d.dir.write("root/real.jpg", "real");
         fs::create_symlink(d.root / "real.jpg", d.root / "a.jpg");
       },
       "root/a.jpg", "target is a symlink: ", {{"root/real.jpg", "real"}}},
      {"partial name is a link",
       [](auto& d) { fs::create_symlink(d.out / "victim", d.root / "a.jpg.partial"); },
       "root/a.jpg", "File exists (os error 17)", {}},
      {"folder missing", {}, "root/no/a.jpg", "No such file or directory (os error 2)", {}},
      {"folder is a file",
       [](auto& d) { d.dir.write("root/f", "f"); },
       "root/f/a.jpg", "Not a directory (os error 20)", {{"root/f", "f"}}},
      {"name of 255 bytes has no room for the partial suffix", {}, "root/" + test::long_name(255),
       "File name too long (os error 36)", {}},
      {"name of 247 bytes", {}, "root/" + test::long_name(247), "",
       {{"root/" + test::long_name(247), kBytes}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootedDir d;
    if (c.setup) c.setup(d);
    // Taken after the setup, so the files and links it made are not counted as new.
    const auto before = entries(d.dir.path());
    auto written = write_file_via_partial(d.roots, d.dir / c.rel_target, kBytes);
    if (c.says.empty()) {
      ASSERT_TRUE(written) << written.error();
      // The returned path is the resolved one, hence the comparison with the canonical root's
      // parent and not with d.dir.
      EXPECT_EQ(written->native(), (d.root.parent_path() / c.rel_target).native());
    } else {
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error(), StartsWith(c.says));
    }
    for (const auto& [rel, bytes] : c.after) EXPECT_EQ(d.dir.read(rel), bytes) << rel;
    // Nothing else appears: no partial of ours, nothing outside.
    auto expected = before;
    if (written) expected.insert(d.dir / c.rel_target);
    EXPECT_EQ(entries(d.dir.path()), expected);
  }
}

TEST(SafeWrite, RemovePartialThenWrite) {
  test::RootedDir d;
  const fs::path target = d.root / "a.jpg";
  // false is a success with nothing to remove; a failure is what the EXPECT_FALSE checks further
  // down look for.
  EXPECT_EQ(remove_partial_file(d.roots, target), false);
  d.dir.write("root/a.jpg.partial", "stale");
  // A leftover partial is not cleared by the write itself: the caller has to remove it first.
  ASSERT_FALSE(write_file_via_partial(d.roots, target, kBytes));
  EXPECT_EQ(remove_partial_file(d.roots, target), true);
  ASSERT_TRUE(write_file_via_partial(d.roots, target, kBytes));
  EXPECT_EQ(d.dir.read("root/a.jpg"), kBytes);

  // Only a regular file counts as a partial. A folder or a link at that name is an error and stays
  // in place.
  fs::create_directories(d.root / "b.jpg.partial");
  auto folder = remove_partial_file(d.roots, d.root / "b.jpg");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "not a partial file: " + (d.root / "b.jpg.partial").native());
  fs::create_symlink(d.out / "x", d.root / "c.jpg.partial");
  EXPECT_FALSE(remove_partial_file(d.roots, d.root / "c.jpg"));
  EXPECT_TRUE(d.dir.exists("root/c.jpg.partial"));
  // A missing folder means there is no partial either, so this is no error, whereas a path outside
  // the roots is.
  EXPECT_EQ(remove_partial_file(d.roots, d.root / "missing/d.jpg"), false);
  EXPECT_FALSE(remove_partial_file(d.roots, d.out / "e.jpg"));
}

// The folder is checked once and held: swapping it for a link after the
// check cannot send the bytes elsewhere.
TEST(SafeWrite, FolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  struct SwappingSys : io::SysWrapper {
    explicit SwappingSys(test::RootedDir& d) : SysWrapper(io::posix_sys()), d(d) {}
    int openat(int dir, const char* name, int flags, mode_t mode) override {
      // The swap happens once, just before the first openat made through this object. From then on
      // the name pics leads outside.
      if (!swapped) {
        swapped = true;
        fs::rename(d.root / "pics", d.root / "pics_moved");
        fs::create_directory_symlink(d.out, d.root / "pics");
      }
      return SysWrapper::openat(dir, name, flags, mode);
    }
    test::RootedDir& d;
    bool swapped = false;
  };
  test::RootedDir d;
  fs::create_directories(d.root / "pics");
  SwappingSys sys(d);
  auto written = write_file_via_partial(d.roots, d.root / "pics/a.jpg", kBytes, sys);
  // Proves that the swap took place; without it the checks below would say nothing.
  ASSERT_TRUE(sys.swapped);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::is_empty(d.out));
  // The write holds a handle on the folder, so the bytes follow the folder to its new name.
  EXPECT_EQ(d.dir.read("root/pics_moved/a.jpg"), kBytes);
}

TEST(SafeWrite, EveryFailingCallLeavesTheTargetWholeOrAbsent) {
  for (const int err : {EIO, ENOSPC}) {
    // Round n makes the nth system call fail, in a fresh folder. The loop ends with the first
    // round in which the write finishes before reaching call n.
    for (int n = 1;; ++n) {
      test::RootedDir d;
      test::FailingSys sys(n, err);
      auto written = write_file_via_partial(d.roots, d.root / "a.jpg", kBytes, sys);
      if (!sys.hit()) {
        ASSERT_TRUE(written) << written.error();
        // Here n is one more than the number of calls made, so n > 5 demands at least five of
        // them. This guards against a write that skips steps or bypasses the wrapper.
        EXPECT_GT(n, 5) << "open, write, fsync, close, rename and the folder sync are all seen";
        break;
      }
      SCOPED_TRACE(n);
      EXPECT_FALSE(written) << "no failure reported as success";
      EXPECT_FALSE(d.dir.exists("root/a.jpg.partial"));
      // A failure after the rename, such as in the folder sync, can leave the target in place
      // although an error is reported. In that case it must hold all the bytes.
      if (d.dir.exists("root/a.jpg")) {
        EXPECT_EQ(d.dir.read("root/a.jpg"), kBytes);
      }
    }
  }
}

TEST(SafeWrite, InUseRetrySchedule) {
  // Fails the first `failures` calls with `err`, then passes.
  struct FlakySys : io::SysWrapper {
    FlakySys(int failures, int err) : SysWrapper(io::posix_sys()), failures(failures), err(err) {}
    int openat(int dir, const char* name, int flags, mode_t mode) override {
      // Only opens that may create a file use up a failure; others pass straight through.
      if ((flags & O_CREAT) && failures-- > 0) {
        errno = err;
        return -1;
      }
      return SysWrapper::openat(dir, name, flags, mode);
    }
    // Records the wait instead of sleeping, so the test can compare the schedule and runs without
    // delay.
    void pause(milliseconds ms) override { pauses.push_back(ms); }
    int failures, err;
    std::vector<milliseconds> pauses;
  };
  // Five pauses, each twice the one before, separate six tries: 1550 ms in total.
  const std::vector<milliseconds> all = {milliseconds(50), milliseconds(100), milliseconds(200),
                                         milliseconds(400), milliseconds(800)};
  // With two failures the third try succeeds after 50 and 100 ms; with five the sixth and last try
  // still succeeds; with six the write gives up. EBUSY, ETXTBSY and EAGAIN are retried, while
  // EACCES and EROFS end the write at once without a pause.
  const struct {
    const char* name;
    int failures, err;
    std::string says;  // empty: written
    std::vector<milliseconds> pauses;
  } cases[] = {
      {"busy twice", 2, EBUSY, "", {milliseconds(50), milliseconds(100)}},
      {"text busy five times", 5, ETXTBSY, "", all},
      {"busy six times",
       6, EBUSY, "file is in use by another program (tried 6 times): Device or resource busy (os error 16)", all},
      {"try again forever", 100, EAGAIN, "file is in use by another program (tried 6 times): ", all},
      {"permission is final", 100, EACCES, "Permission denied (os error 13)", {}},
      {"read-only is final", 100, EROFS, "Read-only file system (os error 30)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootedDir d;
    FlakySys sys(c.failures, c.err);
    auto written = write_file_via_partial(d.roots, d.root / "a.jpg", kBytes, sys);
    if (c.says.empty()) {
      EXPECT_TRUE(written) << written.error();
    } else {
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error(), StartsWith(c.says));
    }
    EXPECT_EQ(sys.pauses, c.pauses);
  }
}

TEST(SafeWrite, TwoWritersOfOneTarget) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    test::RootedDir d;
    // Two different texts, long enough that a mixture of both writers' bytes would show up in the
    // final comparison.
    const std::string a(100000, 'a'), b(100000, 'b');
    Result<fs::path> ra, rb;
    {
      // The inner block ends by joining both threads, so the results are read only once they are
      // final.
      std::jthread ta([&] { ra = write_file_via_partial(d.roots, d.root / "x.jpg", a); });
      std::jthread tb([&] { rb = write_file_via_partial(d.roots, d.root / "x.jpg", b); });
    }
    ASSERT_NE(ra.has_value(), rb.has_value()) << "exactly one wins";
    const auto& loser = ra ? rb : ra;
    // The loser may be stopped at the partial name or at the final rename; both must report
    // EEXIST.
    EXPECT_TRUE(io::is_os_error(loser.error(), EEXIST)) << loser.error();
    EXPECT_EQ(d.dir.read("root/x.jpg"), ra ? a : b);
    EXPECT_FALSE(d.dir.exists("root/x.jpg.partial"));
  }
}

TEST(SafeWrite, WriteLockIsTakenAroundTheFinalStep) {
  test::RootedDir d;
  d.roots.write_lock = std::make_shared<std::mutex>();
  test::LockWatch sys;
  sys.watch(*d.roots.write_lock);
  const Result<fs::path> r = write_file_via_partial(d.roots, d.root / "x.jpg", kBytes, sys);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(d.dir.read("root/x.jpg"), kBytes);
  // One entry, and it is false: a single file was created, while the lock was free. Slow writing
  // therefore does not hold up others that need the lock.
  EXPECT_EQ(sys.creates(), std::vector<bool>{false}) << "bytes are written before the lock";
  ASSERT_FALSE(sys.moves().empty());
  for (const bool held : sys.moves()) EXPECT_TRUE(held) << "the rename runs under the lock";
  // Tries once without waiting.
  std::unique_lock after(*d.roots.write_lock, std::try_to_lock);
  EXPECT_TRUE(after.owns_lock()) << "released after the write";
}

TEST(SafeWrite, CreateFolders) {
  // Folders that already exist count as success. A link as the last level is refused even though
  // it leads to a folder, and no folder may appear in out.
  const struct {
    const char* name;
    std::function<void(test::RootedDir&)> setup;
    std::string rel;
    std::string says;  // empty: made
  } cases[] = {
      {"several missing levels", {}, "root/a/b/c", ""},
      {"all exist", [](auto& d) { fs::create_directories(d.root / "a/b"); }, "root/a/b", ""},
      {"a level is a file", [](auto& d) { d.dir.write("root/a", "f"); }, "root/a/b", "not a folder: "},
      {"the last level is a file", [](auto& d) { d.dir.write("root/a/b", "f"); }, "root/a/b", "not a folder: "},
      {"outside", {}, "out/a", "outside the writable roots: "},
      {"last level is a link", [](auto& d) { fs::create_directory_symlink(d.out, d.root / "a"); }, "root/a",
       "target is a symlink: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootedDir d;
    if (c.setup) c.setup(d);
    auto made = create_folders(d.roots, d.dir / c.rel);
    if (c.says.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_TRUE(fs::is_directory(d.dir / c.rel));
      EXPECT_EQ(made->native(), (d.root.parent_path() / c.rel).native());
    } else {
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error(), StartsWith(c.says));
    }
    EXPECT_TRUE(fs::is_empty(d.out));
  }
  test::RootedDir d;
  d.dir.write("root/a", "f");
  // The message names the level that is in the way, root/a, and not the folder that was asked for.
  EXPECT_EQ(create_folders(d.roots, d.root / "a/b/c").error(), "not a folder: " + (d.root / "a").native());
}

TEST(SafeWrite, CreateFoldersFromManyThreadsAtOnce) {
  test::RootedDir d;
  // Sized before the threads start, so each thread fills its own element and the vector never
  // moves them.
  std::vector<Result<fs::path>> results(8);
  {
    std::vector<std::jthread> threads;
    // Several threads may find the same level missing, so losing the race to create it must count
    // as success.
    for (auto& r : results) threads.emplace_back([&] { r = create_folders(d.roots, d.root / "x/y/z"); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(d.root / "x/y/z"));
}

TEST(SafeWrite, LongPathsThroughHandles) {
  test::RootedDir d;
  std::string folder = d.root.native();
  // 20 levels of 251 bytes add 5020 bytes, more than PATH_MAX, so creating and writing must both
  // work from folder handles.
  for (int i = 0; i < 20; ++i) folder += "/" + test::long_name(250, static_cast<char>('a' + i));
  auto made = create_folders(d.roots, folder);
  ASSERT_TRUE(made) << made.error();
  const std::string target = folder + "/photo.jpg";
  auto written = write_file_via_partial(d.roots, target, kBytes);
  ASSERT_TRUE(written) << written.error();
  // A plain open of this path would fail, hence the helper that goes down level by level.
  EXPECT_EQ(test::read_deep(target), kBytes);
  EXPECT_FALSE(write_file_via_partial(d.roots, target, "again"));
  EXPECT_EQ(test::read_deep(target), kBytes);
}

TEST(SafeWrite, CreateNewFileAndRenameWithoutReplacing) {
  test::RootedDir d;
  // Returns an open descriptor for the empty file; unlike the write above, there is no partial and
  // the caller adds the bytes.
  auto fd = create_new_file(d.roots, d.root / "n.txt");
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(io::write_all(io::posix_sys(), fd->get(), "new"));
  EXPECT_TRUE(io::is_os_error(create_new_file(d.roots, d.root / "n.txt").error(), EEXIST));
  EXPECT_THAT(create_new_file(d.roots, d.out / "n.txt").error(), StartsWith("outside"));

  d.dir.write("root/m.txt", "m");
  // Takes no roots, so checking that both paths may be written is left to the caller.
  auto clash = rename_no_replace(d.root / "n.txt", d.root / "m.txt");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "File exists (os error 17)");
  EXPECT_EQ(d.dir.read("root/m.txt"), "m");
  ASSERT_TRUE(rename_no_replace(d.root / "n.txt", d.root / "o.txt"));
  EXPECT_EQ(d.dir.read("root/o.txt"), "new");
  EXPECT_FALSE(d.dir.exists("root/n.txt"));
}

TEST(SafeWrite, FallsBackToLinkWhereRenameCannotRefuseToReplace) {
  struct NoFlagSys : io::SysWrapper {
    NoFlagSys() : SysWrapper(io::posix_sys()) {}
    // EINVAL is what Linux returns when a file system does not support the flags of renameat2,
    // such as the one that forbids replacing.
    int renameat2(int, const char*, int, const char*, unsigned) override {
      errno = EINVAL;
      return -1;
    }
  };
  NoFlagSys sys;
  test::RootedDir d;
  ASSERT_TRUE(write_file_via_partial(d.roots, d.root / "a.jpg", kBytes, sys));
  EXPECT_EQ(d.dir.read("root/a.jpg"), kBytes);
  // A hard link also fails when its name is taken, so the fallback keeps the no-replace rule. The
  // second write must clean up its own partial as well.
  auto again = write_file_via_partial(d.roots, d.root / "a.jpg", "other", sys);
  ASSERT_FALSE(again);
  EXPECT_TRUE(io::is_os_error(again.error(), EEXIST));
  EXPECT_EQ(d.dir.read("root/a.jpg"), kBytes);
  EXPECT_FALSE(d.dir.exists("root/a.jpg.partial"));
}

TEST(SafeWrite, WriteNewFileForAChosenPlace) {
  test::TempDir dir;
  dir.write("taken.txt", "old");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // No roots are passed in: the target's own folder serves as the root, so it must exist, be
  // absolute and not be a volume root. A linked folder is resolved and accepted.
  const struct { const char* name; fs::path target; std::string says; } cases[] = {
      {"fresh", dir / "report.txt", ""},
      {"through a linked folder", dir / "link/report.txt", ""},
      {"no folder", "report.txt", "no folder in the path"},
      {"missing folder", dir / "none/report.txt", "no such folder"},
      {"folder is a file", dir / "taken.txt/report.txt", "no such folder"},
      {"taken", dir / "taken.txt", "already exists"},
      {"relative folder", "rel/report.txt", "writable root must be an absolute path without '..': rel"},
      {"volume root", "/report-never-written.txt", "a volume root cannot be writable: /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_new_file(c.target, "report");
    if (c.says.empty()) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(test::read_deep(*written), "report");
    } else {
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error(), StartsWith(c.says));
    }
  }
  EXPECT_EQ(dir.read("taken.txt"), "old");
  // The write through link ended up in the real folder.
  EXPECT_EQ(dir.read("real/report.txt"), "report");
}

}  // namespace
}  // namespace pm
