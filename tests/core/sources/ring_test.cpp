#include "core/sources/ring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/bytes.hpp"
#include "tests/support/no_ring.hpp"
#include "tests/support/temp.hpp"

namespace pm::srcio {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> fresh(std::uint64_t size) { return std::vector<std::uint8_t>(size, 0xEE); }

RingFile ring_file(int folder_fd, const char* name, std::uint64_t max_size) {
  RingFile f;
  f.folder_fd = folder_fd;
  f.name = name;
  f.max_size = max_size;
  return f;
}

struct Case {
  const char* name;
  std::string file;  // in the folder
  bool read;
  std::string bytes;  // when read
};

// Files read through the ring are exactly the file; anything the ordinary
// way must judge (not there, a link, not a regular file, too large) is left
// unread. The buffers handed in hold other bytes first.
TEST(RingReads, ReadsOnlyRegularFilesWhole) {
  test::TempDir dir;
  const std::string page = test::filler(4096, 7), limit = test::filler(10'000, 8);
  dir.write("empty.mov", "");
  dir.write("one.mov", "x");
  dir.write("page.mov", page);
  dir.write("limit.mov", limit);
  dir.write("over.mov", limit + "y");
  dir.write("folder/inside.mov", "z");
  ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  fs::create_symlink("one.mov", dir / "link.mov");
  const Case cases[] = {
      {"empty", "empty.mov", true, ""},
      {"one byte", "one.mov", true, "x"},
      {"one page", "page.mov", true, page},
      {"exactly the largest allowed", "limit.mov", true, limit},
      {"one byte over it", "over.mov", false, ""},
      {"a folder", "folder", false, ""},
      {"a pipe: never opened for reading as a file", "pipe.mov", false, ""},
      {"a link: never followed", "link.mov", false, ""},
      {"missing", "gone.mov", false, ""},
  };
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::vector<RingFile> files;
  for (const auto& c : cases) files.push_back(ring_file(folder, c.file.c_str(), limit.size()));
  const std::uint64_t before = ring_files_read();
  if (!read_small_files(files, fresh)) {
    ::close(folder);
    GTEST_SKIP() << "this system refuses the ring; the fallback is tested below";
  }
  ::close(folder);
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files[i].read, c.read);
    if (c.read) {
      ++read;
      EXPECT_TRUE(std::string(files[i].bytes.begin(), files[i].bytes.end()) == c.bytes);
    }
  }
  EXPECT_EQ(ring_files_read() - before, read);
}

// Files beyond the most read at once are left unread, and no descriptor
// is left open by any call.
TEST(RingReads, ReadsAtMostABatchAndLeavesNothingOpen) {
  test::TempDir dir;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kRingFiles + 3; ++i) {
    names.push_back("f" + std::to_string(i));
    dir.write(names.back(), names.back());
  }
  auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::vector<std::string> full;
  for (const auto& name : names) full.push_back((dir / name).string());
  std::vector<RingFile> files;
  for (const auto& path : full) files.push_back(ring_file(AT_FDCWD, path.c_str(), 100));
  (void)read_small_files(files, fresh);  // the ring itself is made once, on first use
  for (auto& f : files) f.read = false;
  const std::size_t open_before = open_descriptors();
  if (!read_small_files(files, fresh)) GTEST_SKIP() << "this system refuses the ring";
  EXPECT_EQ(open_descriptors(), open_before);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files[i].read, i < kRingFiles);
  }
}

// Where the system refuses the ring (as a seccomp profile does) or it is
// switched off, nothing is read and the caller is told so.
TEST(RingReads, RefusedOrSwitchedOffReadsNothing) {
  test::TempDir dir;
  const auto path = dir.write("a.mov", "abc").string();
  auto try_read = [&] {
    std::vector<RingFile> files{ring_file(AT_FDCWD, path.c_str(), 100)};
    const bool ran = read_small_files(files, fresh);
    return std::pair(ran, files[0].read);
  };
  set_ring_reads(false);
  const auto off = try_read();
  set_ring_reads(true);
  EXPECT_EQ(off, std::pair(false, false));

  std::pair<bool, bool> refused{true, true};
  bool filtered = false;
  std::thread([&] {
    filtered = test::refuse_ring_on_this_thread();
    if (filtered) refused = try_read();
  }).join();
  if (!filtered) GTEST_SKIP() << "this system does not let a test install a seccomp filter";
  EXPECT_EQ(refused, std::pair(false, false));
}

}  // namespace
}  // namespace pm::srcio
