/*
 * Checks how log text is reduced so that folder and file names disappear while the kind of file
 * stays readable. One line at a time, the home folder becomes a tilde, the rest of a path becomes
 * an ellipsis, and a file name becomes a star with its lower-case extension. The later tests cover
 * the wrapper that splits text into lines and the extension rule that decides what may be kept.
 */
#include "core/base/scrub.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(Scrub, ExampleLines) {
  const std::string home = "C:\\Users\\alice";
  // The home folder counts only as a whole path component, so alicebackup is treated as an
  // ordinary path. A path runs on through blanks until something such as a comma ends it: before
  // ", 2 MB" the extension cr2 survives, while in "IMG_1.CR2 (2 MB)" the text after the last dot
  // is no extension and only the closing bracket is left.
  const struct { const char* in; const char* out; } cases[] = {
      {"opened C:\\Users\\alice\\Pictures\\Trip 2019\\IMG_0042.JPG", "opened ~\\…/*.jpg"},
      {"saved C:\\Users\\alice", "saved ~"},
      {"C:\\Users\\alicebackup\\notes.txt", "C:\\…/*.txt"},
      {"reading \\\\nas\\photos\\2019\\clip.MOV", "reading \\\\…/*.mov"},
      {"folder=D:\\Photos\\Old", "folder=D:\\…"},
      {"read /Volumes/Card/DCIM/100CANON/IMG_1.CR2, 2 MB", "read /…/*.cr2, 2 MB"},
      {"read /Volumes/Card/IMG_1.CR2 (2 MB)", "read /…)"},
      {"file IMG_0001.HEIC, size 3 MB", "file *.heic, size 3 MB"},
      {"skipped (holiday.jpeg), kept 2", "skipped (*.jpeg), kept 2"},
      {"version 0.9.1 started", "version 0.9.1 started"},
      {"panicked at src/commands.rs:57:5", "panicked at src/commands.rs:57:5"},
      {"see lib.rs for details", "see lib.rs for details"},
      {"archive.tar.gz and notes.backup1", "*.gz and notes.backup1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = scrub_line(c.in, home);
    EXPECT_EQ(once, c.out);
    // The replacement marks must not look like new paths or file names, so that text which passes
    // through twice comes out the same.
    EXPECT_EQ(scrub_line(once, home), once) << "a scrubbed line must scrub to itself";
  }
}

TEST(Scrub, EdgeCases) {
  // A home of one byte is ignored, since "/" would match the start of every absolute Unix path.
  // When several paths follow each other with only blanks between them, they collapse into one and
  // the last extension wins: .png is lost and .mov stays.
  const struct {
    const char* name;
    const char* home;  // nullptr: none
    const char* in;
    const char* out;
  } cases[] = {
      {"Linux home", "/home/alice", "opened /home/alice/Pictures/a b.jpg", "opened ~/…/*.jpg"},
      {"home alone after colon", "/home/alice", "dir:/home/alice: gone", "dir:~: gone"},
      {"one-byte home is off", "/", "at / and /x/y.png", "at / and /…/*.png"},
      {"no home, paths still reduced", nullptr, "C:\\Users\\alice\\a.jpg", "C:\\…/*.jpg"},
      {"longer folder name", "/home/al", "/home/alice/x.txt", "/…/*.txt"},
      {"home is case-sensitive", "/home/Alice", "/home/alice/x.txt", "/…/*.txt"},
      {"home then tab", "/home/alice", "/home/alice\tx", "/…\tx"},
      {"path inside a word", nullptr, "see https://example.com/a/b.html", "see https://example.com/a/b.html"},
      {"path to end of line through blanks", nullptr, "in /a/My Photos/b c.JPEG", "in /…/*.jpeg"},
      {"tilde alone", nullptr, "~ and ~x", "~ and ~x"},
      {"already reduced", nullptr, "*.jpg, ~/…", "*.jpg, ~/…"},
      {"several paths run into one", nullptr, "/a/b.png ~/c /d.mov", "/…/*.mov"},
      {"six-letter extension", nullptr, "notes.abcdef", "notes.abcdef"},
      {"digit-only extension", nullptr, "name.12345", "name.12345"},
      {"double dot before extension", nullptr, "a..jpg", "a..jpg"},
      {"blank runs and tabs kept", nullptr, "a  b.jpg\t\tc   d.png", "a  b.jpg\t\tc   *.png"},
      {"email kept", nullptr, "mail bob@example.org", "mail bob@example.org"},
      {"dot file has no extension", nullptr, "edit .profile", "edit .profile"},
      {"colon ends a path before a blank", nullptr, "(/a/b.jpg: failed", "(/…/*.jpg: failed"},
      {"colon inside a path does not end it", nullptr, "/a:b/c.gif", "/…/*.gif"},
      {"rs path kept", nullptr, "at /build/src/main.rs", "at /build/src/main.rs"},
      {"doubled slash is not a path", nullptr, "x //y/z.jpg", "x //y/z.jpg"},
      {"trailing separators trimmed", nullptr, "/a/b.mp4/", "/…/*.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> home;
    // Building a string_view from a null pointer is undefined, so the null rows leave the optional
    // empty.
    if (c.home) home = c.home;
    EXPECT_EQ(scrub_line(c.in, home), c.out);
  }
}

TEST(Scrub, TextSplitsLinesAndKeepsTheFinalBreak) {
  // A carriage return goes only when a line feed follows it, so CRLF comes out as a plain line
  // feed. The final break is kept if present and not added if absent.
  const struct { const char* name; std::string in; std::string out; } cases[] = {
      {"empty", "", ""},
      {"crlf", "a.jpg\r\nb.png", "*.jpg\n*.png"},
      {"final break", "x.txt\n", "*.txt\n"},
      {"blank line inside", "a\n\nb", "a\n\nb"},
      {"lone carriage return stays", "a\rb", "a\rb"},
      {"invalid UTF-8 made lossy", "bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_text(c.in, std::nullopt), c.out);
  }
}

TEST(Scrub, ExtensionOf) {
  // An extension is one to five ASCII letters or digits with at least one letter, taken after the
  // last dot: mp4 passes, 12345 does not. A name whose only dot comes first has none.
  const struct { const char* name; const char* ext; } cases[] = {
      {"IMG.JPG", "jpg"}, {"a.tar.gz", "gz"}, {"noext", "none"}, {".profile", "none"},
      {"a.", "none"},     {"a.abcde", "abcde"}, {"a.abcdef", "none"}, {"a.12345", "none"},
      {"a.mp4", "mp4"},   {"a.j-g", "none"},  {"a.é", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension_of(c.name), c.ext);
  }
}

}  // namespace
}  // namespace pm
