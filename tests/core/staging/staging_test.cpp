// Read-once staging: what the writer keeps of the contents offered, the
// completion list that makes a run's files trusted, the writer's failures,
// and the clean-up of the staging folder.
#include "core/staging/staging.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/scratch.hpp"
#include "core/hash/hash.hpp"
#include "core/library/staged.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/lock_watch.hpp"
#include "tests/support/temp.hpp"

namespace pm::staging {
namespace {

SharedBytes bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

std::string key_of(std::string_view content) { return hash::blake3_hex(content); }

std::string read_all(const std::filesystem::path& p) {
  auto text = io::read_regular_file(p.c_str());
  return text ? *text : std::string();
}

// Every file below `folder`, by name relative to it.
std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) out[std::filesystem::relative(it->path(), folder).native()] = read_all(it->path());
  return out;
}

// No staged file holds anything but the content its name says, and nothing
// is left half-written.
// `earlier` names files the test put there itself.
void expect_sound(const std::filesystem::path& folder, const std::vector<std::string>& earlier = {}) {
  for (const auto& [name, bytes] : tree(folder)) {
    SCOPED_TRACE(name);
    if (std::find(earlier.begin(), earlier.end(), name) != earlier.end()) continue;
    EXPECT_FALSE(name.ends_with(".partial"));
    if (name.starts_with("complete-")) continue;
    const auto file = std::filesystem::path(name).filename().native();
    EXPECT_EQ(file, key_of(bytes) + ".pm-scratch");
  }
}

TEST(ReadOnce, OnlyOnWithALibraryFolder) {
  const struct {
    const char* name;
    std::optional<std::string> setting, library;
    bool wanted;
  } cases[] = {
      {"on with a library", "on", "/lib", true},
      {"unset", std::nullopt, "/lib", false},
      {"another value", "On", "/lib", false},
      {"off", "off", "/lib", false},
      {"without a library", "on", std::nullopt, false},
      {"an empty library", "on", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_once_wanted(c.setting, c.library), c.wanted);
  }
}

struct Offer {
  std::string key;  // empty: the content's BLAKE3
  std::string content;
};

TEST(StagingRun, StagesOfferedContentsAndListsThemOnCompletion) {
  const std::string a = "first photo", b = "second photo";
  const struct {
    const char* name;
    std::vector<std::string> already;  // names in the staging folder before the run
    std::vector<Offer> offers;
    std::vector<std::string> listed;  // contents, in order
    const char* list_name;
  } cases[] = {
      {"in the order offered", {}, {{"", a}, {"", b}}, {a, b}, "complete-0.pm-scratch"},
      {"the same content twice is written once", {}, {{"", a}, {"", a}}, {a}, "complete-0.pm-scratch"},
      {"a key that is not 64 hex digits is never staged", {}, {{"ab12", a}, {std::string(64, 'x'), b}}, {},
       "complete-0.pm-scratch"},
      {"nothing offered: an empty list", {}, {}, {}, "complete-0.pm-scratch"},
      {"two lists there: the third", {"complete-0.pm-scratch", "complete-1.pm-scratch"}, {{"", a}}, {a},
       "complete-2.pm-scratch"},
      {"a crash's partial list is passed by", {"complete-0.pm-scratch.partial"}, {{"", b}}, {b},
       "complete-1.pm-scratch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = staging_folder(dir / "lib");
    for (const auto& name : c.already) dir.write("lib/" + std::string(kStagingFolderName) + "/" + name, "earlier");
    auto s = start_staging(dir / "lib");
    ASSERT_TRUE(s) << s.error();
    for (const auto& o : c.offers) offer_to_staging(*(*s)->feed, o.key.empty() ? key_of(o.content) : o.key, bytes_of(o.content));
    auto done = complete_staging(**s);
    ASSERT_TRUE(done) << done.error();

    std::string expected;
    for (const auto& content : c.listed) expected += (expected.empty() ? "" : "\n") + key_of(content);
    EXPECT_EQ(read_all(folder / c.list_name), expected);
    auto report = staging_report(**s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files_written, c.listed.size());
    EXPECT_EQ((*s)->feed->in_flight.load(), 0u);
    for (const auto& content : c.listed) EXPECT_EQ(read_all(scratch_path(folder, key_of(content))), content);
    std::size_t staged = 0;
    for (const auto& [name, bytes] : tree(folder)) staged += name.find('/') != std::string::npos;
    EXPECT_EQ(staged, c.listed.size());
    expect_sound(folder, c.already);
  }
}

// The budget bounds what is held for the writer: a content that would pass
// it is refused and counted, one that just fits goes.
TEST(StagingRun, ContentsPastTheBudgetAreRefused) {
  test::TempDir dir;
  auto s = start_staging(dir / "lib");
  ASSERT_TRUE(s) << s.error();
  auto& feed = *(*s)->feed;
  EXPECT_EQ(feed.limit, kInFlightBudget);
  feed.in_flight = kInFlightBudget - 10;
  const std::string too_big(11, 'x'), fits(10, 'y');
  EXPECT_FALSE(offer_to_staging(feed, key_of(too_big), bytes_of(too_big)));
  EXPECT_EQ(feed.skipped.load(), 1u);
  EXPECT_TRUE(offer_to_staging(feed, key_of(fits), bytes_of(fits)));
  ASSERT_TRUE(complete_staging(**s));
  EXPECT_EQ(read_all(staging_folder(dir / "lib") / "complete-0.pm-scratch"), key_of(fits));
}

TEST(StagingRun, CompletesOnce) {
  test::TempDir dir;
  auto s = start_staging(dir / "lib");
  ASSERT_TRUE(s) << s.error();
  offer_to_staging(*(*s)->feed, key_of("x"), bytes_of("x"));
  ASSERT_TRUE(complete_staging(**s));
  ASSERT_TRUE((*s)->feed->finish());  // the scan's call after the job's: nothing more
  EXPECT_FALSE(offer_to_staging(*(*s)->feed, key_of("y"), bytes_of("y")));
  const auto names = tree(staging_folder(dir / "lib"));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("complete-0.pm-scratch"));
}

// A staged file gone before the completion: its flush fails, no list is
// written, and the run stays unfinished.
TEST(StagingRun, AMissingStagedFileFailsTheCompletion) {
  test::TempDir dir;
  auto s = start_staging(dir / "lib");
  ASSERT_TRUE(s) << s.error();
  const std::string content = "will vanish";
  ASSERT_TRUE(offer_to_staging(*(*s)->feed, key_of(content), bytes_of(content)));
  const auto staged = scratch_path((*s)->folder, key_of(content));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((*s)->feed->in_flight.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::remove(staged));
  auto done = complete_staging(**s);
  ASSERT_FALSE(done);
  EXPECT_TRUE(io::is_os_error(done.error(), ENOENT)) << done.error();
  EXPECT_FALSE(staging_report(**s));
  EXPECT_FALSE(std::filesystem::exists((*s)->folder / "complete-0.pm-scratch"));
}

// While the library's disk is shared with a reading scan, the writer waits
// for the scan's reads to let go of the disk.
TEST(StagingRun, WriterTakesTheSharedDiskLock) {
  test::TempDir dir;
  test::LockWatch sys;
  auto s = start_staging(dir / "lib", {}, sys);
  ASSERT_TRUE(s) << s.error();
  auto& feed = *(*s)->feed;
  feed.disk_shared = true;
  sys.watch(*feed.disk_lock);
  const std::string content = "waits for the reader";
  const auto staged = scratch_path((*s)->folder, key_of(content));
  ASSERT_TRUE(offer_to_staging(feed, key_of(content), bytes_of(content)));
  ASSERT_TRUE(complete_staging(**s));
  // The staged file comes first; the completion list after it is the
  // library's own and takes no disk lock.
  const auto creates = sys.creates();
  ASSERT_FALSE(creates.empty());
  EXPECT_TRUE(creates.front()) << "the staged file is written under the disk lock";
  EXPECT_EQ(read_all(staged), content);
}

// Each call of the run fails in turn: no call claims success for a write
// that failed, a failed file is removed, and a rerun on the real calls
// completes leaving nothing half-written.
TEST(StagingRun, EveryFailingCallLeavesASoundFolder) {
  const std::vector<std::string> contents = {"one", "two", "three"};
  for (int err : {EIO, ENOSPC}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("errno {} at call {}", err, n));
      test::TempDir dir;
      test::FailingSys sys(n, err);
      {
        auto s = start_staging(dir / "lib", {}, sys);
        if (s) {
          for (const auto& c : contents) offer_to_staging(*(*s)->feed, key_of(c), bytes_of(c));
          auto done = complete_staging(**s);
          const auto report = staging_report(**s);
          // A failed file does not fail the run: the list names what was
          // written before it.
          if (done) {
            ASSERT_TRUE(report);
            EXPECT_EQ(read_all((*s)->folder / "complete-0.pm-scratch"), fmt::format("{}", fmt::join(report->keys, "\n")));
          }
          const auto list = read_all((*s)->folder / "complete-0.pm-scratch");
          if (std::filesystem::exists((*s)->folder / "complete-0.pm-scratch")) {
            for (const auto& key : parse_completion_list(list)) {
              EXPECT_EQ(key_of(read_all(scratch_path((*s)->folder, key))), key);
            }
          }
          // A failure stops the run's writing: nothing after it is listed.
          if (report && report->files_failed) {
            EXPECT_LT(report->keys.size(), contents.size());
          }
        }
      }
      const auto folder = staging_folder(dir / "lib");
      if (std::filesystem::exists(folder)) expect_sound(folder);

      auto again = start_staging(dir / "lib");
      ASSERT_TRUE(again) << again.error();
      for (const auto& c : contents) offer_to_staging(*(*again)->feed, key_of(c), bytes_of(c));
      ASSERT_TRUE(complete_staging(**again));
      expect_sound(folder);
      if (!sys.hit()) {
        EXPECT_GT(n, 10);
        break;
      }
    }
  }
}

TEST(CleanStaging, RemovesTheStagingFolderAndOnlyScratchNames) {
  const std::string key = std::string(64, 'a');
  const std::string shard = "aa.pm-scratch/";
  const struct {
    const char* name;
    std::vector<std::string> files;  // inside the staging folder
    bool ok;
    std::vector<std::string> left;  // what stays in it
  } cases[] = {
      {"staged files, shards and lists", {shard + key + ".pm-scratch", "complete-0.pm-scratch"}, true, {}},
      {"a crash's partial list", {"complete-3.pm-scratch.partial", "complete-0.pm-scratch"}, true, {}},
      {"a foreign file stops it", {"notes.txt"}, false, {"notes.txt"}},
      {"another partial is foreign", {"other.pm-scratch.partial"}, false, {"other.pm-scratch.partial"}},
      {"a foreign folder is not emptied", {"keep/" + key + ".pm-scratch"}, false, {"keep/" + key + ".pm-scratch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto roots = library_writable_roots(dir / "lib");
    ASSERT_TRUE(roots) << roots.error();
    const auto folder = staging_folder(roots->roots.front());
    for (const auto& f : c.files) dir.write("lib/" + std::string(kStagingFolderName) + "/" + f, "x");
    auto cleaned = clean_staging(*roots, roots->roots.front());
    EXPECT_EQ(cleaned.has_value(), c.ok) << (cleaned ? "" : cleaned.error());
    std::vector<std::string> left;
    for (const auto& [name, bytes] : tree(folder)) left.push_back(name);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(std::filesystem::exists(folder), !c.ok);
  }
}

TEST(CleanStaging, NoStagingFolderOrALinkRemovesNothing) {
  test::TempDir dir;
  auto roots = library_writable_roots(dir / "lib");
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_TRUE(clean_staging(*roots, roots->roots.front()));

  dir.write("elsewhere/aa.pm-scratch", "kept");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), staging_folder(roots->roots.front()).c_str()), 0);
  EXPECT_TRUE(clean_staging(*roots, roots->roots.front()));
  EXPECT_EQ(dir.read("elsewhere/aa.pm-scratch"), "kept");
}

// The build forgets the index as it cleans up: a staged copy listed before
// is not handed out from a stale index afterwards.
TEST(CleanStaging, ForgetsTheStagedIndex) {
  test::TempDir dir;
  {
    auto s = start_staging(dir / "lib");
    ASSERT_TRUE(s) << s.error();
    offer_to_staging(*(*s)->feed, key_of("kept"), bytes_of("kept"));
    ASSERT_TRUE(complete_staging(**s));
  }
  auto roots = library_writable_roots(dir / "lib");
  ASSERT_TRUE(roots);
  (void)staged_index_for(roots->roots.front());  // loaded before the clean-up
  ASSERT_TRUE(clean_staging(*roots, roots->roots.front()));
  EXPECT_FALSE(take_staged_copy(*roots, key_of("kept")));
}

}  // namespace
}  // namespace pm::staging
