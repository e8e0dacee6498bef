/*
 * Checks path helpers that treat a path as bytes split at slashes. The prefix test compares whole
 * components, ignoring empty and single-dot ones, so letter case, Unicode form and invalid UTF-8
 * all count as written. The other cases cover the component list, the extended form and the search
 * for dot-dot.
 */
#include "core/base/paths.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(Paths, PrefixIsByteExactPerComponent) {
  // A prefix without components, such as "" or "/", matches nothing. Dot-dot is compared as an
  // ordinary name: /a/../b starts with a, so /b is not its prefix.
  const struct { const char* name; std::string path; std::string prefix; bool has; } cases[] = {
      {"inside", "/home/a/Photos/2019/a.jpg", "/home/a/Photos", true},
      {"itself", "/home/a/Photos", "/home/a/Photos", true},
      {"case differs", "/home/a/photos/x", "/home/a/Photos", false},
      {"longer last component", "/home/a/Photos2", "/home/a/Photos", false},
      {"doubled and trailing slashes", "//home///a/Photos/", "/home/a/Photos//", true},
      {"dot components", "/home/./a/Photos", "/home/a/./Photos", true},
      {"dot-dot is not resolved", "/a/../b", "/b", false},
      {"empty prefix", "/a", "", false},
      {"root prefix", "/a", "/", false},
      {"prefix longer than path", "/a", "/a/b", false},
      {"non-UTF-8 kept exact", "/a/\xff\xfe/x", "/a/\xff\xfe", true},
      {"non-UTF-8 differs", "/a/\xff\xfe/x", "/a/\xff\xfd", false},
      {"backslash is a name byte", "/a\\b/c", "/a", false},
      {"composed and decomposed differ", "/caf\xc3\xa9/x", "/cafe\xcc\x81", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_has_prefix(c.path, c.prefix), c.has);
  }
}

TEST(Paths, KeyComponentsAndExtendedForm) {
  // The leading slash leaves no trace in the list, so absolute and relative paths look alike here.
  EXPECT_EQ(path_key_components("/a//b/./../c/"),
            (std::vector<std::string>{"a", "b", "..", "c"}));
  EXPECT_EQ(path_key_components("rel/x"), (std::vector<std::string>{"rel", "x"}));
  EXPECT_TRUE(path_key_components("/").empty());

  // The NUL row gives its length, 4, because the string would otherwise end at "/a".
  const struct { const char* name; std::string path; std::optional<std::string> extended; } cases[] = {
      {"absolute kept", "/a/./b", "/a/./b"},
      {"relative declined", "a/b", std::nullopt},
      {"empty declined", "", std::nullopt},
      {"NUL declined", std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_extended_path(c.path), c.extended);
    EXPECT_EQ(from_extended_path(c.path), std::nullopt);
  }
  // Only a whole component counts, so names like "..b" and "c.." pass as ordinary.
  EXPECT_TRUE(has_dot_dot("/a/../b"));
  EXPECT_FALSE(has_dot_dot("/a/..b/c.."));
}

}  // namespace
}  // namespace pm
