/*
 * Runs two tables of cases over plain path strings: one for joining a relative destination onto
 * the library folder or refusing it, one for putting a number into a file name. Each case runs
 * under its own trace name, so a failure tells which row broke.
 */
#include "core/library/paths.hpp"

#include <gtest/gtest.h>

namespace pm::library {
namespace {

TEST(JoinLibraryPath, RefusesWhatCouldLeaveTheLibrary) {
  const struct {
    const char* name;
    // A std::string, because the last case carries a NUL: built with length 5 it holds a/b, NUL
    // and c, where a C string would end at a/b and join without trouble.
    std::string dest;
    std::optional<std::string> joined;
  } cases[] = {
      {"dated copy", "2019/2019-05/x.jpg", "/lib/2019/2019-05/x.jpg"},
      {"one component", "x.jpg", "/lib/x.jpg"},
      {"dots inside a name", "a/..b/c..", "/lib/a/..b/c.."},
      {"empty", "", std::nullopt},
      {"absolute", "/x", std::nullopt},
      {"doubled slash", "a//b", std::nullopt},
      {"trailing slash", "a/", std::nullopt},
      {"dot", "a/./b", std::nullopt},
      {"dot dot", "a/../b", std::nullopt},
      {"only dot dot", "..", std::nullopt},
      {"backslash", "a\\b", std::nullopt},
      {"drive colon", "C:/x", std::nullopt},
      {"NUL in a component", std::string("a/b\0c", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto joined = join_library_path("/lib", c.dest);
    // Stops here on a mismatch, so the optional on the right is never read while empty.
    ASSERT_EQ(joined.has_value(), c.joined.has_value());
    if (joined) {
      EXPECT_EQ(joined->native(), *c.joined);
    }
  }
}

TEST(NumberedPath, NumberGoesBeforeTheLastExtension) {
  const struct {
    const char* name;
    const char* dest;
    std::uint64_t n;
    const char* numbered;
  } cases[] = {
      {"dated jpeg", "2019/2019-05/IMG_0001.JPG", 2, "2019/2019-05/IMG_0001 (2).JPG"},
      {"two extensions", "a/b.tar.gz", 3, "a/b.tar (3).gz"},
      {"hidden file", ".hidden", 2, ".hidden (2)"},
      {"hidden file in a folder", "2021/07/.hidden", 2, "2021/07/.hidden (2)"},
      {"no extension", "README", 2, "README (2)"},
      {"dot in a folder only", "a.b/README", 4, "a.b/README (4)"},
      {"hidden with extension", ".a.jpg", 2, ".a (2).jpg"},
      {"large number", "x.jpg", 100000, "x (100000).jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbered_path(c.dest, c.n), c.numbered);
  }
}

}  // namespace
}  // namespace pm::library
