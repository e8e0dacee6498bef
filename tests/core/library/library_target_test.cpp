/*
 * Checks the path arithmetic behind choosing a library folder: resolving a path whose tail may not
 * exist yet, and deciding whether one path lies within another. The first test needs real folders
 * and links on disk, the second passes plain strings.
 */
#include "core/library/library_target.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp.hpp"

namespace pm::library {
namespace {

namespace fs = std::filesystem;

TEST(NearestExistingAncestor, ResolvesTheExistingPartAndKeepsTheRest) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  dir.write("f", "x");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // The temporary folder may itself be reached through a link, so expected values are built on its
  // canonical path. For example, link/new/deeper becomes base + /real/new/deeper with base + /real
  // as the ancestor, since link points to real.
  const std::string base = fs::canonical(dir.path()).native();
  const struct {
    const char* name;
    std::string path;
    // The dangling link is an entry that exists, so the search must fail there and not step up to
    // its parent. An ancestor need not be a folder: f/sub stops at the file f.
    const char* resolved;  // below base; null: fails
    const char* ancestor;
  } cases[] = {
      {"existing folder", (dir / "real").native(), "/real", "/real"},
      {"trailing slashes", (dir / "real").native() + "//", "/real", "/real"},
      {"missing folders below a link", (dir / "link/new/deeper").native(), "/real/new/deeper", "/real"},
      {"dot components dropped", (dir / "real").native() + "/./new/.", "/real/new", "/real"},
      {"doubled slashes in the missing part", (dir / "real").native() + "//new//deeper", "/real/new/deeper", "/real"},
      {"missing below a file", (dir / "f/sub").native(), "/f/sub", "/f"},
      {"a dangling link exists but cannot resolve", (dir / "dangling/sub").native(), nullptr, nullptr},
      {"relative name with no parent", "no-such-name-here", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = nearest_existing_ancestor(c.path);
    if (!c.resolved) {
      EXPECT_FALSE(found);
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->resolved, base + c.resolved);
    EXPECT_EQ(found->ancestor, base + c.ancestor);
  }
}

TEST(PathWithin, ComparesWholeComponentsByteForByte) {
  // Each row asks whether a lies within b. /p/library starts with the characters of /p/lib, but
  // its second component differs, so a plain prefix test would get it wrong. The 0xff and 0xfe
  // rows rule out any conversion that maps invalid UTF-8 to one replacement character, as that
  // would make them equal.
  const struct {
    const char* name;
    const char* a;
    const char* b;
    bool within;
  } cases[] = {
      {"equal", "/p/lib", "/p/lib", true},
      {"below", "/p/lib/2020", "/p/lib", true},
      {"trailing slash on either side", "/p/lib/", "/p/lib//", true},
      {"name sharing a prefix", "/p/library", "/p/lib", false},
      {"above", "/p", "/p/lib", false},
      {"case differs", "/p/Photos", "/p/photos", false},
      {"the root holds everything", "/p/lib", "/", true},
      {"the root holds itself", "/", "/", true},
      {"empty container", "/p", "", false},
      {"relative against absolute", "p/lib", "/p", false},
      {"non-UTF-8 bytes compared exactly", "/p/\xff/x", "/p/\xff", true},
      {"non-UTF-8 bytes differing", "/p/\xfe/x", "/p/\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_within(c.a, c.b), c.within);
  }
}

}  // namespace
}  // namespace pm::library
