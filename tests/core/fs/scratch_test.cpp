/*
 * Checks the life of a scratch file: how its path is derived from a key, which names count as
 * scratch files, how a finished one is moved to its target and how one is removed. Most tests run
 * a table of cases in a fresh folder, with an optional setup that disturbs the usual layout. After
 * a refusal they also check that the scratch file, or the file a link points to, is still there.
 */
#include "core/fs/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/fs/write.hpp"
#include "tests/core/fs/fs_helpers.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/lock_watch.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(Scratch, PathsAreShardedByTheKeysFirstTwoBytes) {
  // The shard is the first two bytes of the key when they form whole characters, otherwise 00. In
  // aé the second byte is just the first half of é, so cutting there would leave a broken name; a
  // single byte is too short. The file name keeps the key's bytes unchanged either way.
  const struct { const char* key; const char* path; } cases[] = {
      {"ab12", "B/ab.pm-scratch/ab12.pm-scratch"},
      {"a", "B/00.pm-scratch/a.pm-scratch"},
      {"ab", "B/ab.pm-scratch/ab.pm-scratch"},
      {"", "B/00.pm-scratch/.pm-scratch"},
      {"\xc3\xa9x", "B/\xc3\xa9.pm-scratch/\xc3\xa9x.pm-scratch"},  // "é" is two whole bytes
      {"a\xc3\xa9", "B/00.pm-scratch/a\xc3\xa9.pm-scratch"},        // byte two starts "é"
      {"\xff\xfe", "B/00.pm-scratch/\xff\xfe.pm-scratch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(scratch_path("B", c.key).native(), c.path);
  }
}

TEST(Scratch, OnlyScratchNamesPass) {
  test::RootedDir d;
  // The suffix has to come last with at least one character before it, and the whole name must be
  // valid UTF-8.
  const struct { const char* name; std::string file; bool ok; } cases[] = {
      {"one character and the suffix", "a.pm-scratch", true},
      {"suffix alone", ".pm-scratch", false},
      {"further extension", "a.pm-scratch.jpg", false},
      {"plain file", "a.jpg", false},
      {"not valid UTF-8", "\xff.pm-scratch", false},
      {"one non-ASCII character", "\xc3\xa9.pm-scratch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_scratch_file(d.roots, d.root / c.file);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "not a scratch file: " + (d.root / c.file).native());
    }
  }
  // A good name is not enough: the path must also lie under a root.
  EXPECT_THAT(check_scratch_file(d.roots, d.out / "a.pm-scratch").error(), StartsWith("outside"));
}

TEST(Scratch, Commit) {
  const std::string bytes = "0123456789";
  // The size is checked before the move, so 10 bytes with 11 expected stay where they are. A
  // folder is refused even when 0 bytes are expected. An existing target is never replaced, and a
  // missing target folder is not created.
  const struct {
    const char* name;
    std::function<void(test::RootedDir&)> setup;
    std::uint64_t expected;
    std::string target;
    std::string says;  // empty: committed
  } cases[] = {
      {"moved into place", {}, 10, "lib/a.jpg", ""},
      {"one byte short", {}, 11, "lib/a.jpg", "staged file is not 11 bytes: "},
      {"onto an existing target", [](auto& d) { d.dir.write("root/lib/a.jpg", "old"); }, 10, "lib/a.jpg",
       "File exists (os error 17)"},
      {"target folder missing", {}, 10, "none/a.jpg", "No such file or directory (os error 2)"},
      {"target outside", {}, 10, "../out/a.jpg", "'..' is not allowed: "},
      {"scratch is a folder",
       [](auto& d) {
         // The file has to go first, since a folder cannot be made over it.
         fs::remove(d.root / "s.pm-scratch/k.pm-scratch");
         fs::create_directories(d.root / "s.pm-scratch/k.pm-scratch");
       },
       0, "lib/a.jpg", "staged file is not 0 bytes: "},
      {"scratch missing", [](auto& d) { fs::remove(d.root / "s.pm-scratch/k.pm-scratch"); }, 10, "lib/a.jpg",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootedDir d;
    const fs::path scratch = d.root / "s.pm-scratch/k.pm-scratch";
    d.dir.write("root/s.pm-scratch/k.pm-scratch", bytes);
    fs::create_directories(d.root / "lib");
    if (c.setup) c.setup(d);
    // Taken after the setup, because two cases remove the file themselves and then have nothing to
    // be preserved.
    const bool had_scratch = fs::is_regular_file(scratch);
    auto committed = commit_scratch_file(d.roots, scratch, d.root / c.target, c.expected);
    if (c.says.empty()) {
      ASSERT_TRUE(committed) << committed.error();
      EXPECT_EQ(d.dir.read("root/" + c.target), bytes);
      EXPECT_FALSE(fs::exists(scratch));
    } else {
      ASSERT_FALSE(committed);
      EXPECT_THAT(committed.error(), StartsWith(c.says));
      EXPECT_EQ(fs::is_regular_file(scratch), had_scratch) << "a failed commit leaves the scratch file";
      if (had_scratch) {
        EXPECT_EQ(d.dir.read("root/s.pm-scratch/k.pm-scratch"), bytes);
      }
    }
  }
}

TEST(Scratch, CommitTakesTheWriteLock) {
  test::RootedDir d;
  d.roots.write_lock = std::make_shared<std::mutex>();
  d.dir.write("root/k.pm-scratch", "x");
  test::LockWatch sys;
  sys.watch(*d.roots.write_lock);
  const Result<void> r = commit_scratch_file(d.roots, d.root / "k.pm-scratch", d.root / "k.jpg", 1, sys);
  EXPECT_TRUE(r);
  EXPECT_EQ(d.dir.read("root/k.jpg"), "x");
  // Without this an empty list would let the loop below pass unchecked.
  ASSERT_FALSE(sys.moves().empty());
  for (const bool held : sys.moves()) EXPECT_TRUE(held) << "the move runs under the write lock";
  std::unique_lock after(*d.roots.write_lock, std::try_to_lock);
  EXPECT_TRUE(after.owns_lock()) << "released after the commit";
}

TEST(Scratch, Remove) {
  // Three outcomes are told apart: true for something removed, false for a path that was already
  // gone, and an error. An empty shard folder can be removed by the same call, but one with files
  // in it stays.
  const struct {
    const char* name;
    std::function<void(test::RootedDir&)> setup;
    std::string path;
    std::optional<bool> removed;  // nothing: fails
    std::string says;
  } cases[] = {
      {"a file", [](auto& d) { d.dir.write("root/ab.pm-scratch/ab1.pm-scratch", "x"); },
       "ab.pm-scratch/ab1.pm-scratch", true, ""},
      {"already gone", {}, "ab.pm-scratch/ab1.pm-scratch", false, ""},
      {"an empty shard", [](auto& d) { fs::create_directories(d.root / "ab.pm-scratch"); }, "ab.pm-scratch", true,
       ""},
      {"a shard still holding files", [](auto& d) { d.dir.write("root/ab.pm-scratch/ab1.pm-scratch", "x"); },
       "ab.pm-scratch", std::nullopt, "Directory not empty (os error 39)"},
      {"not a scratch name", [](auto& d) { d.dir.write("root/photo.jpg", "x"); }, "photo.jpg", std::nullopt,
       "not a scratch file: "},
      {"a link with a scratch name",
       [](auto& d) {
         // Neither the link nor the file it leads to may be removed.
         d.dir.write("out/victim.jpg", "x");
         fs::create_symlink(d.out / "victim.jpg", d.root / "l.pm-scratch");
       },
       "l.pm-scratch", std::nullopt, "target is a symlink: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootedDir d;
    if (c.setup) c.setup(d);
    auto removed = remove_scratch_file(d.roots, d.root / c.path);
    if (c.removed) {
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_EQ(*removed, *c.removed);
      EXPECT_FALSE(d.dir.exists("root/" + c.path));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_THAT(removed.error(), StartsWith(c.says));
    }
    // The link case alone creates this file, so the check means two things: there it must have
    // survived, and in the other cases it must not exist.
    EXPECT_EQ(d.dir.exists("out/victim.jpg"), std::string(c.name) == "a link with a scratch name");
  }
}

TEST(Scratch, RemoveRetriesAFileInUse) {
  test::RootedDir d;
  d.dir.write("root/k.pm-scratch", "x");
  // Fails from the first call on, so the retries run out: six tries with a pause between each two
  // make five pauses. The pauses are counted by the test double.
  test::FailingSys busy(1, EBUSY, /*every_after=*/true);
  auto removed = remove_scratch_file(d.roots, d.root / "k.pm-scratch", busy);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(), StartsWith("file is in use by another program (tried 6 times): "));
  EXPECT_EQ(busy.pauses().size(), 5u);
  EXPECT_TRUE(d.dir.exists("root/k.pm-scratch"));
}

}  // namespace
}  // namespace pm
