// One file of a backup: every outcome of the copy and of the check, the
// library's manifests as one map, and that a failing or corrupting disk never leaves a
// wrong or half-written file under a final name.
#include "core/backup/copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/hash/hash.hpp"
#include "tests/support/backup_library.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/temp.hpp"

namespace pm::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kBytes = "camera bytes of one photo";

ManifestDigests digests_of(std::string_view bytes) { return {hash::blake3_hex(bytes), test::sha256_hex(bytes)}; }

// A file that cannot be opened gives an empty string, which never equals kBytes, so a missing copy
// fails the comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every name below `root`, links not followed.
std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).native());
  std::sort(out.begin(), out.end());
  return out;
}

// dir comes first because the paths after it are built from it. Only the top folder of the backup
// is created, before new_writable_roots() is called on it; the folders 2021/05 inside are left to
// the copy.
struct Folders {
  test::TempDir dir;
  fs::path library = dir / "lib";
  fs::path backup = dir / "bak";
  WritableRoots roots;
  Folders() {
    fs::create_directories(library / "2021/05");
    fs::create_directories(backup);
    auto r = new_writable_roots(backup);
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. On failure roots stays as it was default-constructed.
    EXPECT_TRUE(r) << r.error();
    if (r) roots = std::move(*r);
    dir.write("lib/2021/05/a.jpg", kBytes);
  }
};

// A case runs arrange, then one backup_copy() of rel, then check. counter points at the field of
// BackupRecord that must reach one, so a single loop can test outcomes that land in different
// fields.
struct CopyCase {
  const char* name;
  std::function<void(Folders&)> arrange;
  std::string rel;
  std::uint64_t BackupRecord::*counter;
  const char* problem;  // empty: none
  std::function<void(Folders&)> check;
};

TEST(BackupCopy, EachOutcomeCountsOnceAndNeverReplaces) {
  const std::string rel = "2021/05/a.jpg";
  // The climbing path leads back to the real library file with the right bytes, so it is refused
  // for its form alone. Unsafe paths count as unreadable, not as missing.
  const std::vector<CopyCase> cases = {
      {"absent file is copied", [](Folders&) {}, rel, &BackupRecord::copied, "",
       [&](Folders& f) { EXPECT_EQ(read_all(f.backup / rel), kBytes); }},
      {"leftover partial of an earlier attempt is cleared",
       [&](Folders& f) { f.dir.write("bak/2021/05/a.jpg.partial", "half"); }, rel, &BackupRecord::copied, "",
       [&](Folders& f) { EXPECT_EQ(read_all(f.backup / rel), kBytes); }},
      {"equal file is already there", [&](Folders& f) { f.dir.write("bak/" + rel, kBytes); }, rel,
       &BackupRecord::already_there, "", [](Folders&) {}},
      {"other bytes in the way stay", [&](Folders& f) { f.dir.write("bak/" + rel, "someone else's"); }, rel,
       &BackupRecord::conflicts, "2021/05/a.jpg: a different file is already in the backup; left as it is",
       [&](Folders& f) { EXPECT_EQ(read_all(f.backup / rel), "someone else's"); }},
      {"a folder in the way stays", [&](Folders& f) { fs::create_directories(f.backup / rel); }, rel,
       &BackupRecord::conflicts, "2021/05/a.jpg: something that is not a file is in the way in the backup",
       [&](Folders& f) { EXPECT_TRUE(fs::is_directory(f.backup / rel)); }},
      {"a link in the way stays",
       [&](Folders& f) {
         fs::create_directories((f.backup / rel).parent_path());
         // The link leads to the very bytes that belong here and is still a conflict: what stands
         // under the name must be a regular file.
         fs::create_symlink(f.library / rel, f.backup / rel);
       },
       rel, &BackupRecord::conflicts, "2021/05/a.jpg: something that is not a file is in the way in the backup",
       [&](Folders& f) { EXPECT_TRUE(fs::is_symlink(f.backup / rel)); }},
      {"deleted library copy is missing", [&](Folders& f) { fs::remove(f.library / rel); }, rel,
       &BackupRecord::missing, "2021/05/a.jpg: missing from the library",
       [&](Folders& f) { EXPECT_FALSE(exists_no_follow(f.backup / rel)); }},
      {"changed library copy is mismatched", [&](Folders& f) { f.dir.write("lib/" + rel, "edited afterwards"); },
       rel, &BackupRecord::mismatched, "2021/05/a.jpg: the library copy no longer matches its manifest",
       [&](Folders& f) { EXPECT_FALSE(exists_no_follow(f.backup / rel)); }},
      {"climbing path is unsafe", [](Folders&) {}, "../lib/2021/05/a.jpg", &BackupRecord::unreadable,
       "../lib/2021/05/a.jpg: unsafe path in the manifest", [](Folders&) {}},
      {"backslash path is unsafe", [](Folders&) {}, "2021\\05\\a.jpg", &BackupRecord::unreadable,
       "2021\\05\\a.jpg: unsafe path in the manifest", [](Folders&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.arrange(f);
    BackupRecord r;
    const auto bytes = backup_copy(f.roots, f.library, f.backup, c.rel, digests_of(kBytes), r);
    BackupRecord expected;
    // One counter is set and the other fields keep their defaults, so comparing whole records also
    // fails when an outcome is counted twice or in a second place. The two good outcomes add one
    // to ok_files and the 25 bytes of kBytes as well.
    expected.*c.counter = 1;
    const bool good = c.counter == &BackupRecord::copied || c.counter == &BackupRecord::already_there;
    if (good) {
      expected.ok_files = 1;
      expected.bytes = kBytes.size();
      EXPECT_EQ(bytes, kBytes.size());
    }
    if (*c.problem) expected.detail = {c.problem};
    // Only the good outcomes pin down bytes; for the others it is set to 0 here and so not
    // compared.
    r.bytes = good ? r.bytes : 0;
    EXPECT_EQ(r, expected);
    for (const auto& name : names_below(f.backup)) EXPECT_THAT(name, ::testing::Not(HasSubstr(".partial")));
    c.check(f);
  }
}

TEST(BackupCopy, ProblemTextsStopAtFiftyWhileCountersGoOn) {
  BackupRecord r;
  for (int i = 0; i < 60; ++i) {
    // The caller raises the counter; keep_first_problems() only adds the text and drops it once 50
    // are held. Of the 60 texts here, 0 to 49 remain.
    ++r.unreadable;
    keep_first_problems(r, std::to_string(i));
  }
  EXPECT_EQ(r.unreadable, 60u);
  ASSERT_EQ(r.detail.size(), 50u);
  EXPECT_EQ(r.detail.back(), "49");
}

// Flips the first byte of every write: a disk that takes wrong bytes.
class CorruptingSys : public io::SysWrapper {
 public:
  CorruptingSys() : SysWrapper(io::posix_sys()) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The caller's buffer is const, so a copy is changed. The length stays the same and the real
    // call's result is returned, so the write looks successful and only reading back shows the
    // damage.
    std::string copy(static_cast<const char*>(data), size);
    if (!copy.empty()) copy[0] = static_cast<char>(copy[0] ^ 0x55);
    return SysWrapper::write(fd, copy.data(), copy.size());
  }
};

TEST(BackupCopy, CopyThatReadsBackWrongNeverTakesItsName) {
  Folders f;
  CorruptingSys sys;
  BackupRecord r;
  EXPECT_EQ(backup_copy(f.roots, f.library, f.backup, "2021/05/a.jpg", digests_of(kBytes), r, sys), 0u);
  EXPECT_EQ(r.mismatched, 1u);
  EXPECT_EQ(r.detail, std::vector<std::string>{"2021/05/a.jpg: read-back after the copy does not match"});
  EXPECT_EQ(names_below(f.backup), (std::vector<std::string>{"2021", "2021/05"}));
  // The next run copies it properly instead of finding a conflict.
  BackupRecord again;
  backup_copy(f.roots, f.library, f.backup, "2021/05/a.jpg", digests_of(kBytes), again);
  EXPECT_EQ(again.copied, 1u);
}

TEST(BackupCopy, FailingEachSystemCallLeavesNothingHalfWrittenUnderAFinalName) {
  // A first run without a fault counts the system calls of a successful copy. The loop then
  // repeats the copy once for each of them and makes the n-th call fail with EIO, so every step of
  // the copy is hit once.
  int calls = 0;
  {
    Folders f;
    test::FailingSys counter(0, 0);
    BackupRecord r;
    backup_copy(f.roots, f.library, f.backup, "2021/05/a.jpg", digests_of(kBytes), r, counter);
    ASSERT_EQ(r.copied, 1u);
    calls = counter.calls();
  }
  ASSERT_GT(calls, 4);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    // Each round gets new folders, because leftovers of the round before could change which call
    // is the n-th.
    Folders f;
    test::FailingSys sys(n, EIO);
    BackupRecord r;
    backup_copy(f.roots, f.library, f.backup, "2021/05/a.jpg", digests_of(kBytes), r, sys);
    EXPECT_TRUE(sys.hit());
    const fs::path final_name = f.backup / "2021/05/a.jpg";
    // The copy may still succeed although one call failed; then its bytes must be right. Otherwise
    // the failure counts once as unreadable, with a single text.
    if (r.copied == 1) {
      EXPECT_EQ(read_all(final_name), kBytes);
    } else {
      EXPECT_EQ(r.unreadable, 1u);
      ASSERT_EQ(r.detail.size(), 1u);
      EXPECT_THAT(r.detail[0], HasSubstr("2021/05/a.jpg: "));
      // A failing rename may still have linked the name; then it holds the
      // whole, proven copy.
      if (exists_no_follow(final_name)) {
        EXPECT_EQ(read_all(final_name), kBytes);
      }
    }
    // Nothing but our own partial can be left beside it.
    for (const auto& name : names_below(f.backup))
      EXPECT_TRUE(name == "2021" || name == "2021/05" || name == "2021/05/a.jpg" ||
                  name == "2021/05/a.jpg.partial")
          << name;
  }
}

struct VerifyCase {
  const char* name;
  std::function<void(Folders&)> arrange;
  ManifestDigests expected;
  std::uint64_t BackupRecord::*counter;
  const char* problem;
};

TEST(BackupVerify, EachOutcomeOfAFileInTheBackup) {
  const std::string rel = "2021/05/a.jpg";
  // bytes is captured by value because the returned function runs after put() has ended, when its
  // parameter is gone. rel belongs to the test and can be held by reference.
  const auto put = [&](std::string_view bytes) {
    return [&, bytes](Folders& f) { f.dir.write("bak/" + rel, bytes); };
  };
  const ManifestDigests both = digests_of(kBytes);
  // Whichever digests the manifest gives are compared, so one alone can pass a file or fail it. A
  // folder is unreadable here, whereas backup_copy() counts it as a conflict.
  const std::vector<VerifyCase> cases = {
      {"equal", put(kBytes), both, &BackupRecord::ok_files, ""},
      {"absent", [](Folders&) {}, both, &BackupRecord::missing, "2021/05/a.jpg: missing from the backup"},
      {"other bytes", put("changed"), both, &BackupRecord::mismatched,
       "2021/05/a.jpg: different bytes than the library's manifest"},
      {"a folder", [&](Folders& f) { fs::create_directories(f.backup / rel); }, both, &BackupRecord::unreadable,
       "2021/05/a.jpg: not a regular file"},
      {"listed only by BLAKE3", put(kBytes), {hash::blake3_hex(kBytes), std::nullopt}, &BackupRecord::ok_files, ""},
      {"listed only by SHA-256, other bytes", put(kBytes), {std::nullopt, test::sha256_hex("x")},
       &BackupRecord::mismatched, "2021/05/a.jpg: different bytes than the library's manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.arrange(f);
    BackupRecord r;
    verify_backup_file(f.backup, rel, c.expected, r);
    BackupRecord expected;
    expected.*c.counter = 1;
    // Unlike in the copy test, bytes is compared in every case, so a file that fails the check
    // must add none.
    if (c.counter == &BackupRecord::ok_files) expected.bytes = kBytes.size();
    if (*c.problem) expected.detail = {c.problem};
    EXPECT_EQ(r, expected);
  }
}

// The backup reads the manifests as run_verify does: a library that
// verifies must also back up. Digests in capitals, CRLF line ends and an
// escaped percent sign are all read the same way.
TEST(BackupManifests, ManifestsInAnyLetterCaseBackUpAndCheck) {
  Folders f;
  const test::LibraryFiles files = {{"a.jpg", "A"}, {"2021/50% off.jpg", "B"}};
  test::write_finished_library(f.library, files);
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string sha, blake;
  for (const auto& [rel, bytes] : files) {
    // Only the second name holds a percent sign, written as %25. The two lists also differ in
    // form: two blanks and CRLF in the SHA-256 one, one blank and a plain line feed in the BLAKE3
    // one.
    const std::string escaped = rel == "a.jpg" ? rel : "2021/50%25 off.jpg";
    sha += upper(test::sha256_hex(bytes)) + "  " + escaped + "\r\n";
    blake += upper(hash::blake3_hex(bytes)) + " " + escaped + "\n";
  }
  f.dir.write("lib/manifest-sha256.txt", sha);
  f.dir.write("lib/manifest-blake3.txt", blake);

  auto m = check_backup_manifests(f.library);
  ASSERT_TRUE(m) << m.error();
  // The file that Folders wrote as 2021/05/a.jpg is in neither list and must not become an entry.
  // The size is checked before the next loop because operator[] would add an empty entry for an
  // absent name.
  ASSERT_EQ(m->entries.size(), files.size());
  for (const auto& [rel, bytes] : files) EXPECT_EQ(m->entries[rel], digests_of(bytes)) << rel;

  BackupRecord created, checked;
  // Each file must be copied before it can be checked. Two records are kept because both calls
  // raise ok_files.
  for (const auto& [rel, expected] : m->entries) {
    backup_copy(f.roots, f.library, f.backup, rel, expected, created);
    verify_backup_file(f.backup, rel, expected, checked);
  }
  EXPECT_EQ(created.copied, files.size());
  EXPECT_EQ(checked.ok_files, files.size());
  EXPECT_EQ(created.problems() + checked.problems(), 0u) << ::testing::PrintToString(created.detail)
                                                           << ::testing::PrintToString(checked.detail);
}

TEST(BackupManifests, AMalformedManifestFailsWithTheReadersText) {
  test::TempDir dir;
  test::write_finished_library(dir / "lib", {{"a.jpg", "A"}});
  dir.write("lib/manifest-sha256.txt", test::sha256_hex("A") + "  a.jpg\n\nno-blank-here\n");
  auto m = check_backup_manifests(dir / "lib");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), HasSubstr("manifest-sha256.txt line 3: expected '<hash>  <path>'"));
}

TEST(BackupManifests, BothManifestsMakeOneMapAndTheFingerprintIsTheSha256Files) {
  test::TempDir dir;
  test::write_finished_library(dir / "lib", {{"a.jpg", "A"}, {"b.jpg", "B"}});
  // A file only the BLAKE3 manifest lists is still an entry.
  dir.write("lib/manifest-blake3.txt", hash::blake3_hex("A") + "  a.jpg\n" + hash::blake3_hex("C") + "  c.jpg\n");
  auto m = check_backup_manifests(dir / "lib");
  ASSERT_TRUE(m) << m.error();
  // a.jpg is in both lists, b.jpg only in the SHA-256 one and c.jpg only in the BLAKE3 one, which
  // makes three entries. The digest that a list does not give stays empty.
  ASSERT_EQ(m->entries.size(), 3u);
  EXPECT_EQ(m->entries["a.jpg"], digests_of("A"));
  EXPECT_EQ(m->entries["b.jpg"], (ManifestDigests{std::nullopt, test::sha256_hex("B")}));
  EXPECT_EQ(m->entries["c.jpg"], (ManifestDigests{hash::blake3_hex("C"), std::nullopt}));
  // The fingerprint covers the raw bytes of the SHA-256 manifest, so rewriting the BLAKE3 list
  // above does not change it.
  EXPECT_EQ(m->fingerprint, hash::blake3_hex(read_all(dir / "lib/manifest-sha256.txt")));
}

}  // namespace
}  // namespace pm::backup
