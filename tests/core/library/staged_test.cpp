// The library's staged copies: only keys a completed staging run listed are
// handed out, each once, unless given back.
#include "core/library/staged.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/fs/scratch.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

// Each key is one character repeated 64 times, the length the parser asks for; 'g' gives a line of
// the right length that is not hex.
std::string key_of(char c) { return std::string(64, c); }

TEST(StagedCopies, CompletionListsAreReadLineByLine) {
  const std::string a = key_of('a'), b = key_of('b');
  // With both cases in one key, equality below also shows that digits come back as written, not
  // folded to one case.
  const std::string upper = std::string(63, 'C') + "d";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"line feeds, none after the last", a + "\n" + b, {a, b}},
      {"Windows line ends", a + "\r\n" + b + "\r\n", {a, b}},
      {"an empty list", "", {}},
      {"upper-case digits count", upper, {upper}},
      {"short, long and non-hex lines are passed over", "ab12\n" + a + "0\n" + std::string(64, 'g') + "\n\n" + b, {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_completion_list(c.text), c.keys);
  }
}

// A library whose staging folder holds the files of `staged` and one
// completion list per entry of `lists`.
struct Library {
  test::TempDir dir;
  WritableRoots roots;
  std::filesystem::path staging;

  // Files and lists are written first and the cached index is dropped last, so the next take reads
  // the finished folder. A key in `staged` but in no list stands for a run that did not complete.
  // The check on the roots is an EXPECT because ASSERT returns from its function, which does not
  // compile in a constructor.
  Library(const std::vector<std::string>& staged, const std::vector<std::string>& lists) {
    auto made = library_writable_roots(dir / "lib");
    EXPECT_TRUE(made) << made.error();
    roots = *made;
    staging = staging_folder(roots.roots.front());
    for (const auto& key : staged) {
      const auto p = scratch_path(staging, key);
      std::filesystem::create_directories(p.parent_path());
      dir.write(std::filesystem::relative(p, dir.path()).native(), "bytes of " + key);
    }
    for (std::size_t i = 0; i < lists.size(); ++i)
      dir.write(std::filesystem::relative(staging / completion_list_name(i), dir.path()).native(), lists[i]);
    auto held = lock_staged_registry();
    forget_staged_index(held, roots.roots.front());
  }
};

TEST(StagedCopies, OnlyListedRegularFilesAreHandedOut) {
  const std::string listed = key_of('1'), unlisted = key_of('2'), missing = key_of('3'), second = key_of('4');
  const std::string link = key_of('5'), folder = key_of('6');
  // The first list names keys 1, 3, 5 and 6, the second key 4. Key 2 has a file but stands in no
  // list, and key 3 is listed without a file.
  Library lib({listed, unlisted, second}, {listed + "\n" + missing + "\n" + link + "\n" + folder, second});
  const auto link_path = scratch_path(lib.staging, link);
  std::filesystem::create_directories(link_path.parent_path());
  // The link points at a listed regular file, so its refusal comes from being a link, not from a
  // bad target.
  ASSERT_EQ(::symlink(scratch_path(lib.staging, listed).c_str(), link_path.c_str()), 0);
  std::filesystem::create_directories(scratch_path(lib.staging, folder));

  const struct {
    const char* name;
    std::string key;
    bool handed_out;
  } cases[] = {
      {"listed in the first run", listed, true},
      {"listed in a second run", second, true},
      {"staged by a run that never completed", unlisted, false},
      {"listed, its file gone", missing, false},
      {"listed, a link", link, false},
      {"listed, a folder", folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a different key, so one hand-out cannot change the result of another.
    auto got = take_staged_copy(lib.roots, c.key);
    EXPECT_EQ(got.has_value(), c.handed_out);
    if (got) {
      EXPECT_EQ(*got, scratch_path(lib.staging, c.key));
    }
  }
}

TEST(StagedCopies, HandedOutOnceUntilGivenBack) {
  const std::string key = key_of('e');
  Library lib({key}, {key});
  auto first = take_staged_copy(lib.roots, key);
  ASSERT_TRUE(first);
  EXPECT_FALSE(take_staged_copy(lib.roots, key));
  put_staged_copy_back(lib.roots, key, *first);
  // Comparing with the first result shows that the same path comes back, not merely some path.
  EXPECT_EQ(take_staged_copy(lib.roots, key), first);
  EXPECT_FALSE(take_staged_copy(lib.roots, key));

  // Forgotten, the index is read again from the folder: the copy is back.
  {
    // The inner block releases the lock before the next take. The test left the file on disk, so a
    // fresh read finds it.
    auto held = lock_staged_registry();
    forget_staged_index(held, lib.roots.roots.front());
  }
  EXPECT_EQ(take_staged_copy(lib.roots, key), first);
}

TEST(StagedCopies, NothingWithoutRootsOrAStagingFolder) {
  const std::string key = key_of('f');
  EXPECT_FALSE(take_staged_copy(WritableRoots{}, key));
  put_staged_copy_back(WritableRoots{}, key, "/nowhere");  // does nothing

  Library lib({key}, {key});
  // The staging folder replaced by a link to a folder holding the same files.
  std::filesystem::rename(lib.staging, lib.dir / "elsewhere");
  // The link leads to the same files and list, so a lookup that followed it would hand the key
  // out.
  ASSERT_EQ(::symlink((lib.dir / "elsewhere").c_str(), lib.staging.c_str()), 0);
  EXPECT_FALSE(take_staged_copy(lib.roots, key));
  // This removes the link itself, not the folder behind it, which leaves no staging folder at all.
  std::filesystem::remove(lib.staging);
  EXPECT_FALSE(take_staged_copy(lib.roots, key));
}

}  // namespace
}  // namespace pm
