/*
 * Opens real files, folders, links and a pipe through open_with_retry and checks the result, the
 * kind of failure and the waits between attempts. The sleep function is replaced by one that
 * records each wait, so the retry schedule is tested without delay. A file in use is imitated with
 * a kernel write lease held by the test itself.
 */
#include "core/sources/open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp.hpp"

namespace pm::srcio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The sleep callback captures this object, so it must outlive the options it hands out. on_sleep
// runs between two attempts, which lets a test change the file's state at a chosen retry.
struct SleepLog {
  std::vector<int> waits;
  std::function<void()> on_sleep;
  OpenOptions options() {
    OpenOptions o;
    o.sleep = [this](std::chrono::milliseconds ms) {
      waits.push_back(static_cast<int>(ms.count()));
      if (on_sleep) on_sleep();
    };
    return o;
  }
};

TEST(OpenWithRetry, OnlyRegularFilesOpenAndFinalErrorsDoNotWait) {
  test::TempDir dir;
  dir.write("photo.jpg", "12345");
  dir.write("folder/x", "");
  // Nothing holds the write end of this pipe, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("photo.jpg", dir / "link.jpg");
  const struct {
    const char* rel;
    bool ok;
    // Compared on failure only. The successful row carries `other` as a filler.
    OpenFailure kind;
    const char* says;
  } cases[] = {
      {"photo.jpg", true, OpenFailure::other, ""},
      {"pipe.jpg", false, OpenFailure::not_regular, "not a regular file"},  // must not block
      {"folder", false, OpenFailure::not_regular, "not a regular file"},
      {"link.jpg", false, OpenFailure::not_regular, "symlink (not followed)"},
      {"missing.jpg", false, OpenFailure::other, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    SleepLog log;
    auto file = open_with_retry((dir / c.rel).string(), log.options());
    EXPECT_TRUE(log.waits.empty());
    ASSERT_EQ(file.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(file->size(), 5u);
      // Larger than the file, so a result of 5 shows that reading starts at the beginning and
      // stops at the end.
      char buf[8];
      EXPECT_EQ(::read(file->fd(), buf, sizeof buf), 5);
    } else {
      EXPECT_EQ(file.error().kind, c.kind);
      EXPECT_THAT(file.error().text, HasSubstr(c.says));
    }
  }
  OpenOptions follow;
  follow.follow_link = true;
  EXPECT_TRUE(open_with_retry((dir / "link.jpg").string(), follow));
}

// A write lease held elsewhere makes a non-blocking open fail with EAGAIN,
// the Linux form of a file locked by another program.
TEST(OpenWithRetry, RetriesWhileInUseThenGivesUp) {
  test::TempDir dir;
  // The kernel tells the lease holder of each break with SIGIO.
  struct sigaction ignore {}, previous{};
  // The default action of SIGIO ends the process, so without this the first lease break would kill
  // the test run. The previous handler is put back at the end.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &ignore, &previous);
  const std::string path = dir.write("held.jpg", "x").string();
  // Only a write lease refuses readers.
  const int writer_holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(writer_holder, 0);
  if (::fcntl(writer_holder, F_SETLEASE, F_WRLCK) != 0) GTEST_SKIP() << "leases unavailable";
  {
    SleepLog log;
    int sleeps = 0;
    log.on_sleep = [&] {
      // Released during the third wait, so the fourth attempt is the one that succeeds. The waits
      // up to then are 50, 100 and 200 ms.
      if (++sleeps == 3) ::fcntl(writer_holder, F_SETLEASE, F_UNLCK);
    };
    auto file = open_with_retry(path, log.options());
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(log.waits, (std::vector<int>{50, 100, 200}));
  }
  // A write lease is granted only while no other descriptor has the file open, so the file opened
  // above must be closed first, which the end of its scope does.
  ASSERT_EQ(::fcntl(writer_holder, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
  {
    SleepLog log;
    auto file = open_with_retry(path, log.options());
    ASSERT_FALSE(file);
    // Five doubling waits lie between six attempts, which is the count given in the message. No
    // wait follows the last one.
    EXPECT_EQ(log.waits, (std::vector<int>{50, 100, 200, 400, 800}));
    EXPECT_EQ(file.error().kind, OpenFailure::busy);
    EXPECT_THAT(file.error().text, HasSubstr("file is in use by another program (tried 6 times): "));
  }
  ::fcntl(writer_holder, F_SETLEASE, F_UNLCK);
  ::close(writer_holder);
  ::sigaction(SIGIO, &previous, nullptr);
}

}  // namespace
}  // namespace pm::srcio
