/*
 * Drives the logger on temporary folders and reads the resulting files back. A message is
 * scrubbed, prefixed with time and level, and appended; a line that would push the file past the
 * limit first turns the current file into the old generation. Some cases pass in system-call
 * wrappers to make a call fail or to count fsync calls, and one runs four writers at once. The
 * last ones touch state shared by the whole process: the installed log and the HOME and
 * XDG_STATE_HOME variables.
 */
#include "core/base/log.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/failing_sys.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 20 bytes of time, a space, the level padded to five, a space and the line feed make 28. This
// holds only for levels of up to five bytes. The message starts at offset kPrefix - 1, which is
// 27.
constexpr std::size_t kPrefix = 28;  // "2024-05-01T12:34:56Z INFO  " and the line feed

// A message of `n` bytes that the scrub leaves alone.
std::string message_of(std::size_t n) { return std::string(n, 'x'); }

TEST(Log, LineFormat) {
  // Levels are padded to five columns and never cut. An empty level therefore leaves seven spaces
  // after T: one separator, five of padding and one more separator.
  const struct { const char* level; const char* message; const char* line; } cases[] = {
      {"INFO", "hello", "T INFO  hello\n"},
      {"ERROR", "bad", "T ERROR bad\n"},
      {"PANIC", "boom", "T PANIC boom\n"},
      {"VERBOSE", "long level", "T VERBOSE long level\n"},
      {"", "empty level", "T       empty level\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(format_log_line("T", c.level, c.message), c.line);
  }
}

TEST(Log, WritesScrubbedLinesWithTimeAndLevel) {
  test::TempDir dir;
  // The second field is the home folder, which the scrub shortens to ~. In the lines below the
  // scrub also folds the folders in between into one ellipsis, replaces file names with *, puts
  // the extension in lower case and turns CR LF into a single line feed.
  Logger log({dir.path(), "/home/alice", kLogMaxBytes});
  log.write("INFO", "opened /home/alice/Pictures/IMG_1.JPG");
  log.write("ERROR", "first\r\nsecond photo.png");
  const std::string text = dir.read(std::string(kLogFileName));
  // Each line is a 20-byte time, then level and message.
  const std::string want[] = {" INFO  opened ~/…/*.jpg\n", " ERROR first\nsecond *.png\n"};
  std::size_t pos = 0;
  for (const auto& w : want) {
    // Must stop the test on a short file, since the fixed offsets into the time below would
    // otherwise run past its end.
    ASSERT_GE(text.size(), pos + 20 + w.size()) << text;
    const std::string time = text.substr(pos, 20);
    EXPECT_EQ(time[4], '-');
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time[19], 'Z');
    EXPECT_EQ(text.substr(pos + 20, w.size()), w);
    pos += 20 + w.size();
  }
  // Nothing may follow the last expected line. The message with a line break in it gets one time
  // stamp, not two.
  EXPECT_EQ(pos, text.size());
}

TEST(Log, RotationAtTheLimit) {
  // The limit itself is allowed: 1048000 + 576 = 1048576 is exactly 1 MiB and is appended, while
  // 577 goes one byte over and rotates first.
  const struct {
    const char* name;
    std::size_t existing;  // bytes already in photo-marmix.log
    // Includes the prefix and the line feed, so it must be at least kPrefix or the unsigned
    // subtraction below wraps around.
    std::size_t line;      // bytes of the new line
    bool rotates;
  } cases[] = {
      {"lands exactly on 1 MiB", 1048000, 576, false},
      {"one byte over", 1048000, 577, true},
      {"fits well", 1048000, 500, false},
      {"line longer than 1 MiB, empty file", 0, kLogMaxBytes + 10, true},
      {"no file yet, short line", 0, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write(std::string(kLogOldFileName), "older generation\n");
    const std::string before(c.existing, 'o');
    // With nothing existing, no current file is created here. The overlong line still rotates, and
    // the old generation then reads as empty.
    if (c.existing) dir.write(std::string(kLogFileName), before);
    {
      Logger log({dir.path(), std::nullopt, kLogMaxBytes});
      log.write("INFO", message_of(c.line - kPrefix));
    }
    const std::string cur = dir.read(std::string(kLogFileName));
    const std::string old = dir.read(std::string(kLogOldFileName));
    if (c.rotates) {
      EXPECT_EQ(cur.size(), c.line);
      EXPECT_EQ(old, before) << "the old generation is replaced by the current file";
    } else {
      EXPECT_EQ(cur.size(), c.existing + c.line);
      EXPECT_EQ(old, "older generation\n");
    }
    EXPECT_EQ(cur.back(), '\n');
  }
}

TEST(Log, KeepsGrowingWhenTheOldGenerationCannotBeReplaced) {
  test::TempDir dir;
  // A non-empty folder under the old generation's name makes the rename fail.
  dir.write(std::string(kLogOldFileName) + "/keep", "x");
  // Each line is 40 + 28 = 68 bytes, so from the second one on (136 > 100) a rotation is due and
  // fails. All five must still be appended, 340 bytes in all.
  Logger log({dir.path(), std::nullopt, 100});
  for (int i = 0; i < 5; ++i) log.write("INFO", message_of(40));
  EXPECT_EQ(dir.read(std::string(kLogFileName)).size(), 5 * (40 + kPrefix));
}

TEST(Log, DropsLinesWithoutFailingTheCaller) {
  test::TempDir dir;
  {
    // The logger does not create its folder; the line is lost and the caller sees no error.
    Logger log({dir / "missing", std::nullopt, kLogMaxBytes});
    log.write("ERROR", "nowhere to go");
  }
  EXPECT_FALSE(dir.exists("missing"));

  // Each failing call drops at most the line being written; the next goes in.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    test::TempDir d;
    test::FailingSys sys(n, EIO);
    Logger log({d.path(), std::nullopt, kLogMaxBytes}, sys);
    log.write("ERROR", "one");
    log.write("INFO", "two");
    // Proves that the failure really took place; otherwise a count beyond the calls made would
    // pass without testing anything.
    EXPECT_TRUE(sys.hit());
    // Only the second line is checked, because whether the first one survives depends on which
    // call failed.
    EXPECT_THAT(d.read(std::string(kLogFileName)), HasSubstr("INFO  two\n"));
  }
}

TEST(Log, FlushesOnlyErrorAndPanic) {
  struct CountingSys : io::SysWrapper {
    CountingSys() : SysWrapper(io::posix_sys()) {}
    int fsync(int fd) override {
      ++syncs;
      return SysWrapper::fsync(fd);
    }
    int syncs = 0;
  };
  test::TempDir dir;
  CountingSys sys;
  Logger log({dir.path(), std::nullopt, kLogMaxBytes}, sys);
  // The counts are running totals over one logger. "error" and "ERROR " leave the total at 2, so
  // the level must match exactly, case and spaces included.
  const struct { const char* level; int syncs; } cases[] = {
      {"INFO", 0}, {"ERROR", 1}, {"PANIC", 2}, {"error", 2}, {"ERROR ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log.write(c.level, "m");
    EXPECT_EQ(sys.syncs, c.syncs);
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  test::TempDir dir;
  // A small limit forces rotation while the threads write: a line takes 78 bytes, so at most 52 of
  // the 800 lines fit in one file.
  Logger log({dir.path(), std::nullopt, 4096});
  {
    // Leaving this block joins the threads, so the files are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log.write("INFO", std::string(50, static_cast<char>('a' + t)));
      });
  }
  for (const char* name : {kLogFileName.data(), kLogOldFileName.data()}) {
    const std::string text = dir.read(name);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t lf = text.find('\n', pos);
      ASSERT_NE(lf, std::string::npos);
      const std::string line = text.substr(pos, lf - pos);
      ASSERT_EQ(line.size(), kPrefix - 1 + 50) << line;
      // Each thread writes a single letter, so a byte from another thread inside the line breaks
      // the match.
      EXPECT_EQ(line.substr(kPrefix - 1), std::string(50, line.back()));
      pos = lf + 1;
    }
    EXPECT_LE(text.size(), 4096u);
  }
}

TEST(Log, ProcessLogIsSilentUntilInstalledAndInstalledOnce) {
  test::TempDir dir, other;
  log_line("INFO", "before");
  EXPECT_FALSE(dir.exists(std::string(kLogFileName)));
  // The installed log belongs to the process, so this fails if anything run earlier in the same
  // process has installed one.
  ASSERT_TRUE(install_log_config({dir.path(), std::nullopt, kLogMaxBytes}));
  EXPECT_FALSE(install_log_config({other.path(), std::nullopt, kLogMaxBytes}));
  log_line("INFO", "after");
  EXPECT_THAT(dir.read(std::string(kLogFileName)), HasSubstr("INFO  after\n"));
  EXPECT_FALSE(other.exists(std::string(kLogFileName)));
}

TEST(Log, UtcTimestamp) {
  using namespace std::chrono;
  EXPECT_EQ(utc_timestamp_at(system_clock::time_point(seconds(1714566896))),
            "2024-05-01T12:34:56Z");
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(utc_timestamp_at(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp().size(), 20u);
}

TEST(Log, HomeFolderAndLogFolder) {
  const char* saved_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string home_copy = saved_home ? saved_home : "";
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const std::string state_copy = saved_state ? saved_state : "";

  // Trailing slashes are dropped first, so "/a/" gives "/a", while "/" and "a//" give no home at
  // all. An invalid UTF-8 byte becomes the replacement character, EF BF BD.
  const struct { const char* home; std::optional<std::string> want; } homes[] = {
      {"/home/ana//", "/home/ana"}, {"/", std::nullopt}, {"/a/", "/a"}, {"a//", std::nullopt},
      {"/ab", "/ab"}, {"/home/b\xff", "/home/b\xef\xbf\xbd"},
  };
  for (const auto& c : homes) {
    SCOPED_TRACE(c.home);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(home_folder(), c.want);
  }
  unsetenv("HOME");
  EXPECT_EQ(home_folder(), std::nullopt);

  // Needed again after the unset above: an empty or relative XDG_STATE_HOME falls back to
  // .local/state under HOME.
  setenv("HOME", "/h", 1);
  const struct { const char* state; const char* want; } states[] = {
      {"/s", "/s/app/logs"}, {"", "/h/.local/state/app/logs"}, {"rel", "/h/.local/state/app/logs"},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.state);
    setenv("XDG_STATE_HOME", c.state, 1);
    auto folder = log_folder("app");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->native(), c.want);
  }
  setenv("HOME", home_copy.c_str(), 1);
  setenv("XDG_STATE_HOME", state_copy.c_str(), 1);
}

}  // namespace
}  // namespace pm
