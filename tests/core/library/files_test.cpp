/*
 * Checks four steps of filing into a library: writing a file, reading it back with its digests,
 * wording a failed placement, and returning a staged scratch copy. The write and read-back tests
 * work in a LibraryDir, where `dir` reaches a file by a name starting with lib/ while `lib` is the
 * root handed to the code under test. Each write case builds its own LibraryDir, so what one row
 * leaves on disk cannot help or hurt the next.
 */
#include "core/library/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/hash/hash.hpp"
#include "tests/core/library/library_helpers.hpp"

namespace pm::library {
namespace {

namespace fs = std::filesystem;
using hashio::ErrorKind;
using ::testing::HasSubstr;

TEST(WriteLibraryFile, WritesNewFilesAndNeverChangesOthers) {
  const struct {
    const char* name;
    // An empty function means no set-up. The loop tests for that first, because calling an empty
    // std::function throws.
    std::function<void(test::LibraryDir&)> prepare;
    const char* dest;
    std::optional<ErrorKind> kind;  // none: success
    const char* says;
    const char* after;  // content at dest afterwards; null: nothing there
    bool rewritten;     // a new file was put in place
  } cases[] = {
      {"new file in new folders", {}, "2020/01/a.xmp", std::nullopt, "", "<xmp/>", true},
      {"same bytes already there", [](auto& d) { d.dir.write("lib/a.xmp", "<xmp/>"); }, "a.xmp", std::nullopt, "",
       "<xmp/>", false},
      {"other bytes already there", [](auto& d) { d.dir.write("lib/a.xmp", "<other/>"); }, "a.xmp",
       ErrorKind::already_exists, "a.xmp exists with other content", "<other/>", false},
      {"leftover partial removed first", [](auto& d) { d.dir.write("lib/a.xmp.partial", "<xm"); }, "a.xmp",
       std::nullopt, "", "<xmp/>", true},
      {"climbing out", {}, "a/../../x.xmp", ErrorKind::invalid_input, "unsafe library path a/../../x.xmp", nullptr,
       false},
      {"a folder in the way", [](auto& d) { fs::create_directories(d.lib / "a.xmp"); }, "a.xmp",
       ErrorKind::invalid_data, "not a regular file", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LibraryDir d;
    if (c.prepare) c.prepare(d);
    // lstat describes the entry itself and does not follow a link. The inode taken here later
    // tells a file that stayed in place from a new one put under the same name.
    struct stat before {};
    const bool existed = ::lstat((d.lib / c.dest).c_str(), &before) == 0;
    auto written = write_library_file(d.roots, d.lib, c.dest, "<xmp/>");
    if (!c.kind) {
      ASSERT_TRUE(written) << written.error().text;
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, *c.kind);
      EXPECT_THAT(written.error().text, HasSubstr(c.says));
    }
    if (c.after) {
      EXPECT_EQ(d.dir.read(std::string("lib/") + c.dest), c.after);
      struct stat now {};
      ASSERT_EQ(::lstat((d.lib / c.dest).c_str(), &now), 0);
      // Rows that start without an entry at dest have no inode to compare. The same-bytes and
      // other-bytes rows do, and both must keep theirs.
      if (existed) {
        EXPECT_EQ(now.st_ino == before.st_ino, !c.rewritten) << "a matching file is not rewritten";
      }
    }
    EXPECT_FALSE(d.dir.exists(std::string("lib/") + c.dest + ".partial"));
    // Joined to lib, a/../../x.xmp would land beside lib in the temporary folder, so an escaped
    // write would show up here.
    EXPECT_FALSE(d.dir.exists("x.xmp"));
  }
}

TEST(ReadBackLibraryFile, DigestsOrWhyNot) {
  test::LibraryDir d;
  d.dir.write("lib/2020/a.jpg", "abc");
  auto ok = read_back_library_file(d.lib, "2020/a.jpg");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->blake3, hash::blake3_hex(std::string("abc")));
  // The digest of the bytes abc is spelled out, so this check does not lean on the project's own
  // hashing as the BLAKE3 one does.
  EXPECT_EQ(ok->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ok->bytes, 3u);
  // The first path leads back to the file written above, so it must be refused for its form and
  // not for being absent. The second is well formed, and the system's own error text must come
  // through.
  const struct {
    const char* name;
    const char* dest;
    const char* says;
  } cases[] = {
      {"unsafe", "../lib/2020/a.jpg", "unsafe path"},
      {"missing", "2020/b.jpg", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_back_library_file(d.lib, c.dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
}

TEST(PlacementFailureText, ATakenNameAsksForAResume) {
  // Both wordings of a taken name give one sentence that starts with the destination, while a full
  // disk keeps its text unchanged. Whole strings are compared, so an added prefix would fail.
  const struct {
    const char* name;
    hashio::IoError error;
    const char* says;
  } cases[] = {
      {"name taken", file_error("File exists (os error 17)"),
       "2020/a.jpg appeared in the library meanwhile; resume to pick another name"},
      {"taken, in words", file_error("already exists"),
       "2020/a.jpg appeared in the library meanwhile; resume to pick another name"},
      {"disk full", file_error("No space left on device (os error 28)"), "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement_failure_text("2020/a.jpg", c.error), c.says);
  }
}

TEST(ReturnStagedCopy, OnlyAStagedCopyGoesBack) {
  test::LibraryDir d;
  test::MemoryStaging staging;
  return_staged_copy(std::nullopt, d.roots, staging.copies());
  EXPECT_TRUE(staging.index.empty());
  return_staged_copy(StagedCopy{"ab12", d.lib / "s/ab12.pm-scratch"}, d.roots, staging.copies());
  // The count comes first because operator[] would insert an empty path for a missing key. No
  // scratch file is created on disk, so the registry entry alone is tested.
  ASSERT_EQ(staging.index.count("ab12"), 1u);
  EXPECT_EQ(staging.index["ab12"], d.lib / "s/ab12.pm-scratch");
}

}  // namespace
}  // namespace pm::library
