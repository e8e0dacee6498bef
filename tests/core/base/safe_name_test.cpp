/*
 * Runs table-driven tests over the rules that turn arbitrary text into file and folder names. The
 * first table pins the cleaning of a single name, the second the cut to a byte limit, and the
 * third the joining of label, relative path and archive entry into one mirror path. The tables
 * share no state, so a row can be added or moved without touching the others.
 */
#include "core/base/safe_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm::organize {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeNames, EveryInputGivesAUsableName) {
  const std::string long_stem = repeat("a", 295);
  const std::string e_acute = "\xC3\xA9";
  // The length cut counts bytes and keeps 240. A 295-byte stem plus .jpeg is cut to 235 + 5; with
  // two-byte characters byte 235 falls inside one, so the stem ends at 234, which is 117
  // characters. The underscore for a dot-led name comes after the cut, so that result has 241
  // bytes. Literals are split after escapes such as \x7F because a hex escape would otherwise take
  // in the next letter.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"reserved characters", "a<b>:c", "a_b__c"},
      {"all nine reserved", "<>:\"/\\|?*", "_________"},
      {"tab", "a\tb", "a_b"},
      {"C1 control and DEL", "a\xC2\x85" "b\x7F" "c", "a_b_c"},
      {"DEL and the last control in a plain ASCII name", "b\x7F" "c\x1F" "d~", "b_c_d~"},
      {"NUL byte", std::string("a\0b", 3), "a_b"},
      {"leading blanks, trailing dot and blank", "  name. ", "name"},
      {"trailing dots and blanks mixed", "x . . ", "x"},
      {"leading tab is not a blank", "\tx", "_x"},
      {"only dots", "...", "_"},
      {"empty", "", "_"},
      {"only blanks", "   ", "_"},
      {"leading dot stays", ".hidden", ".hidden"},
      {"device CON", "CON", "_CON"},
      {"device with extension", "con.jpg", "_con.jpg"},
      {"device, blank before the dot", "Aux .txt", "_Aux .txt"},
      {"COM1", "COM1", "_COM1"},
      {"LPT with superscript two", "lpt\xC2\xB2", "_lpt\xC2\xB2"},
      {"CONOUT$", "CONOUT$", "_CONOUT$"},
      {"device stem of a multi-dot name", "nul.tar.gz", "_nul.tar.gz"},
      {"COM alone", "COM", "COM"},
      {"COM10", "COM10", "COM10"},
      {"CONSOLE", "CONSOLE", "CONSOLE"},
      {"NUL1", "NUL1", "NUL1"},
      {"COM with superscript four", "COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},
      {"dot-led device is a hidden name", ".con", ".con"},
      {"decomposed e acute composes", "Caf" "e\xCC\x81", "Caf" + e_acute},
      {"invalid UTF-8 shown as replacement", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"300 bytes with .jpeg keep it", long_stem + ".jpeg", repeat("a", 235) + ".jpeg"},
      {"cut inside a character moves back", repeat(e_acute, 150) + ".jpeg", repeat(e_acute, 117) + ".jpeg"},
      {"20-byte extension is no extension", repeat("b", 279) + "." + repeat("x", 20),
       repeat("b", 240)},
      {"cut stem loses its trailing dots", repeat("c", 230) + repeat(".", 20) + ".jpg",
       repeat("c", 230) + ".jpg"},
      {"dot-led long name gets a leading underscore after the cut", "." + repeat("d", 300),
       "_." + repeat("d", 239)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_folder_name(c.in), c.out);
  }
}

TEST(SafeNames, LengthLimitKeepsTheExtension) {
  // The extension stays whole even when it alone exceeds max: abc.jpeg at 4 leaves no room for a
  // stem, which becomes an underscore, and the result has 6 bytes. In the blank case the stem gets
  // 8 - 4 = 4 bytes, and the two blanks at its end are then trimmed.
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"short enough", "abc.jpg", 7, "abc.jpg"},
      {"stem cut", "abcdef.jpg", 8, "abcd.jpg"},
      {"extension takes all room", "abc.jpeg", 4, "_.jpeg"},
      {"cut stem ends in blank", "ab  cdef.jpg", 8, "ab.jpg"},
      {"leading dot is not an extension", ".abcdef", 4, "_.abc"},
      {"no dot", "abcdef", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limit_name_length(c.in, c.max), c.out);
  }
}

TEST(SafeNames, MirrorPathsStayInsideTheirLabel) {
  // A slash separates parts, while a backslash is replaced like other reserved characters. The
  // .zip ending is dropped, whatever its case, when an entry follows. Empty and single-dot parts
  // vanish, but a dot-dot part becomes an underscore, so it cannot step up a level.
  const struct {
    const char* name;
    const char* label;
    const char* rel;
    const char* entry;
    const char* out;
  } cases[] = {
      {"archive becomes a folder", "Phone", "Takeout/takeout-1.ZIP", "Google Photos/Trip/IMG_1.jpg",
       "Phone/Takeout/takeout-1/Google Photos/Trip/IMG_1.jpg"},
      {"zip without entry keeps its name", "L", "photos.zip", "", "L/photos.zip"},
      {"bare .zip is not cut", "L", ".zip", "a.jpg", "L/.zip/a.jpg"},
      {"dot-dot cannot climb", "L", "a/../b.jpg", "", "L/a/_/b.jpg"},
      {"hostile entry", "L", "z.zip", "../../etc/passwd", "L/z/_/_/etc/passwd"},
      {"empty and dot parts skipped", "L", "./a//b.jpg/", "", "L/a/b.jpg"},
      {"label made safe", "Disk: E", "x.jpg", "", "Disk_ E/x.jpg"},
      {"every part made safe", "L", "con/a|b.jpg", "", "L/_con/a_b.jpg"},
      {"backslash in entry is not a separator", "L", "z.zip", "dir\\x.jpg", "L/z/dir_x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_mirror_path(c.label, c.rel, c.entry), c.out);
  }
}

}  // namespace
}  // namespace pm::organize
