/*
 * Checks how the client program is found, how its failures are worded and sorted, and how the
 * private folders it runs in are made and removed. The error and candidate tests are tables over
 * plain values, while the search and folder tests work on real files below a TempDir. A
 * ClientSearch carries PATH, HOME and a root put before the fixed folder, so a test never depends
 * on what the machine has installed. Folder tests first open a scratch home and then draw fresh
 * folders from it. ClashingSys stands between that step and the system to force name clashes.
 */
#include "core/ai_names/locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "tests/support/failing_sys.hpp"
#include "tests/support/temp.hpp"

namespace pm::ai_names {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each code is taken to its word and back, so a row whose two directions disagree fails here.
TEST(AiNamesError, CodeWordsAndForms) {
  const struct {
    AiErrorCode code;
    const char* word;
  } cases[] = {
      {AiErrorCode::cli_missing, "cli_missing"},   {AiErrorCode::not_signed_in, "not_signed_in"},
      {AiErrorCode::rate_limited, "rate_limited"}, {AiErrorCode::timeout, "timeout"},
      {AiErrorCode::invalid_output, "invalid_output"}, {AiErrorCode::cli_failed, "cli_failed"},
      {AiErrorCode::cancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(code_word(c.code), c.word);
    EXPECT_EQ(code_from_word(c.word), c.code);
  }
  // The lookup is exact in case: a near match gives no code.
  EXPECT_EQ(code_from_word("Timeout"), std::nullopt);
  const AiNamesError e{AiErrorCode::cli_missing, "the claude command line tool was not found"};
  EXPECT_EQ(ai_error_text(e), "cli_missing: the claude command line tool was not found");
  // Compared as text, which also fixes the key order and the absence of spaces.
  EXPECT_EQ(dump_json(ai_error_json(e)),
            R"({"code":"cli_missing","message":"the claude command line tool was not found"})");
}

// A status of 401, 403 or 429 decides before the text is looked at; with another status or none
// the words decide. Words match in any case and inside longer ones: "error 34012" holds 401 and
// counts as a sign-in problem. When a text points both ways, as "got 429 then 401" does, sign-in
// wins.
TEST(ClassifyAiError, WordsAndStatuses) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::int64_t> status;
    // Empty means that neither status nor text tells the cause, which is a result of its own and
    // not an error code.
    std::optional<AiErrorCode> code;
  } cases[] = {
      {"login request in mixed case", "Please run /login", {}, AiErrorCode::not_signed_in},
      {"OAuth in mixed case", "OAuth token expired", {}, AiErrorCode::not_signed_in},
      {"word inside a longer word", "too many logins", {}, AiErrorCode::not_signed_in},
      {"authentication", "Authentication failed", {}, AiErrorCode::not_signed_in},
      {"401 inside a longer number", "error 34012", {}, AiErrorCode::not_signed_in},
      {"both numbers: sign-in first", "got 429 then 401", {}, AiErrorCode::not_signed_in},
      {"rate limit words", "Usage LIMIT reached for today", {}, AiErrorCode::rate_limited},
      {"rate_limit with underscore", "error: rate_limit_error", {}, AiErrorCode::rate_limited},
      {"too many requests", "Too Many Requests", {}, AiErrorCode::rate_limited},
      {"status 401 over the text", "quota", 401, AiErrorCode::not_signed_in},
      {"status 403 with a rate-limit text", "rate limit hit", 403, AiErrorCode::not_signed_in},
      {"status 429 with a sign-in text", "please log in", 429, AiErrorCode::rate_limited},
      {"status 500 with a quota text", "Quota exceeded", 500, AiErrorCode::rate_limited},
      {"status 500 and no word", "internal error", 500, std::nullopt},
      {"no status and no word", "something broke", {}, std::nullopt},
      {"empty", "", {}, std::nullopt},
      // The Kelvin sign lower-cases to an ASCII k.
      {"full Unicode lower case", "INVALID API \xE2\x84\xAA" "EY", {}, AiErrorCode::not_signed_in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_ai_error(c.text, c.status), c.code);
  }
}

// Works on strings alone, so none of these places has to exist. The root goes only before the
// fixed folder: with "/r" the last candidate is /r/usr/local/bin/claude, while the PATH and HOME
// entries stay as given.
TEST(AiClientCandidates, OnlyAbsolutePlacesInOrder) {
  const struct {
    const char* name;
    ClientSearch search;
    std::vector<fs::path> candidates;
  } cases[] = {
      {"path entries, then home, then the fixed folder",
       {"/a/bin:/b", "/home/u", "/r"},
       {"/a/bin/claude", "/b/claude", "/home/u/.local/bin/claude", "/r/usr/local/bin/claude"}},
      {"relative and empty entries skipped",
       {".:bin::/x", std::nullopt, "/"},
       {"/x/claude", "/usr/local/bin/claude"}},
      {"no PATH, no HOME", {std::nullopt, std::nullopt, "/"}, {"/usr/local/bin/claude"}},
      {"empty HOME gives no candidate", {std::nullopt, "", "/"}, {"/usr/local/bin/claude"}},
      {"relative HOME gives no candidate", {std::nullopt, "home", "/"}, {"/usr/local/bin/claude"}},
      {"empty PATH", {"", std::nullopt, "/t"}, {"/t/usr/local/bin/claude"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors are compared in order, and that order is the search priority, because the first
    // usable file wins.
    EXPECT_EQ(ai_client_candidates(c.search), c.candidates);
  }
}

TEST(LocateAiClient, FindsTheFirstUsableFileUnderATestRoot) {
  test::TempDir root;
  const fs::path bin = root / "bin", home = root / "home", fixed = root / "usr/local/bin";
  for (const auto& d : {bin, home / ".local/bin", fixed}) fs::create_directories(d);
  const auto home_client = root.write("home/.local/bin/claude", "x");
  const auto fixed_client = root.write("usr/local/bin/claude", "x");
  // Both PATH entries hold something of the right name that cannot be used, so the search has to
  // pass over them and go on to the home folder.
  fs::create_directories(root / "dot/claude");  // a folder named claude
  fs::create_symlink(root / "nowhere", bin / "claude");  // a dangling link
  const ClientSearch search{(root / "dot").string() + ":" + bin.string(), home.string(),
                            root.path()};

  EXPECT_EQ(locate_ai_client(std::nullopt, search), home_client);
  // Without HOME only the fixed folder is left to supply a usable file.
  EXPECT_EQ(locate_ai_client(std::nullopt, ClientSearch{bin.string(), std::nullopt, root.path()}),
            fixed_client);

  // A link to a regular file is a usable client: installers link it in.
  fs::remove(bin / "claude");
  fs::create_symlink(fixed_client, bin / "claude");
  // The answer is the path of the link itself, not of its target.
  EXPECT_EQ(locate_ai_client(std::nullopt, search), bin / "claude");

  // A configured path is taken or nothing: no search follows.
  EXPECT_EQ(locate_ai_client(fixed_client.string(), search), fixed_client);
  // The link in bin is usable at this point, so a fallback to the search would show up as a found
  // path in these two checks.
  EXPECT_EQ(locate_ai_client((root / "dot/claude").string(), search), std::nullopt);
  EXPECT_EQ(locate_ai_client((root / "missing").string(), search), std::nullopt);

  // With the three usable entries gone, only the folder named like the client remains, and it must
  // not count.
  fs::remove(home_client);
  fs::remove(fixed_client);
  fs::remove(bin / "claude");
  EXPECT_EQ(locate_ai_client(std::nullopt, search), std::nullopt);
}

// The file really lies in the current folder, so a search that accepted "." would find it.
TEST(LocateAiClient, RelativePathEntryIsSkipped) {
  test::TempDir root;
  root.write("claude", "x");
  // The working directory belongs to the whole process. It is put back before the check and before
  // root goes out of scope, so later tests start from the same place.
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  const auto found = locate_ai_client(std::nullopt, ClientSearch{".", "", root / "none"});
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
}

// Opening makes the folder along with its missing parent, and an existing folder is accepted but
// brought back to mode 0700.
TEST(AiScratchHome, MadePrivateAndTightened) {
  test::TempDir root;
  auto home = open_ai_scratch_home(root / "cache/photo-marmix-ai");
  ASSERT_TRUE(home) << home.error();
  struct stat st {};
  ASSERT_EQ(::stat(home->path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(home->path.c_str(), 0755);
  ASSERT_TRUE(open_ai_scratch_home(home->path));
  ASSERT_EQ(::stat(home->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Beside the cards folder, in the runtime folder of the test.
  EXPECT_EQ(ai_scratch_home_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")) / "photo-marmix-ai");

  // A regular file in the folder's place makes opening fail.
  const auto file = root.write("a-file", "x");
  EXPECT_FALSE(open_ai_scratch_home(file));
}

// Answers EEXIST to the first `clashes` folder creations, as stale folders
// of the same names would.
class ClashingSys : public io::SysWrapper {
 public:
  // `clashes` counts the leading calls that fail; an `err` other than EEXIST turns the clash into
  // a failure that a new name would not cure.
  explicit ClashingSys(int clashes, int err = EEXIST)
      : SysWrapper(io::posix_sys()), clashes_(clashes), err_(err) {}
  int mkdirat(int dir, const char* name, mode_t mode) override {
    names_.push_back(name);
    // The name is stored before this test, so refused attempts count too. With 15 clashes the
    // sixteenth call sees a size of 16 and reaches the real system.
    if (static_cast<int>(names_.size()) <= clashes_) {
      // Failure is reported as mkdirat does it, by -1 and errno, since the caller tells a clash
      // from other errors by errno.
      errno = err_;
      return -1;
    }
    return SysWrapper::mkdirat(dir, name, mode);
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  int clashes_;
  int err_;
  std::vector<std::string> names_;
};

// Only EEXIST leads to another attempt, and the sixteenth clash is final. Fifteen clashes
// therefore still give a folder, sixteen give an error, and EACCES ends after one attempt.
TEST(FreshTempDir, SixteenAttemptsThroughTheCounter) {
  test::TempDir root;
  auto home = open_ai_scratch_home(root / "ai");
  ASSERT_TRUE(home) << home.error();
  const struct {
    const char* name;
    int clashes;
    int err;
    int attempts;
    const char* fails_with;  // empty: made
  } cases[] = {
      {"no clash", 0, EEXIST, 1, ""},
      {"fifteen stale folders", 15, EEXIST, 16, ""},
      {"sixteen stale folders", 16, EEXIST, 16, "no fresh temp dir"},
      {"another failure ends at once", 1, EACCES, 1, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClashingSys sys(c.clashes, c.err);
    auto dir = fresh_temp_dir(*home, sys);
    EXPECT_EQ(static_cast<int>(sys.names().size()), c.attempts);
    const std::set<std::string> distinct(sys.names().begin(), sys.names().end());
    // A retry under the same name would clash again, so the names of one run must all differ.
    EXPECT_EQ(distinct.size(), sys.names().size());
    for (const auto& n : sys.names())
      EXPECT_THAT(n, ::testing::MatchesRegex(fmt::format("pm-ai-{}-[0-9]+-[0-9]+", ::getpid())));
    if (*c.fails_with) {
      ASSERT_FALSE(dir);
      EXPECT_THAT(dir.error(), HasSubstr(c.fails_with));
      continue;
    }
    ASSERT_TRUE(dir) << dir.error();
    // The last name tried is the one that was made.
    EXPECT_EQ(dir->path(), home->path / sys.names().back());
    struct stat st {};
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the group and other bits are tested here: nobody but the owner may have access.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

// Removal has to delete links as entries and never descend through them. Links to the outside
// folder lie at two depths, and keep.txt shows whether one was followed.
TEST(FreshTempDir, RemovedWithoutFollowingLinks) {
  test::TempDir root;
  auto home = open_ai_scratch_home(root / "ai");
  ASSERT_TRUE(home) << home.error();
  const auto kept = root.write("outside/keep.txt", "precious");
  fs::path path;
  {
    auto dir = fresh_temp_dir(*home);
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    fs::create_directories(path / "a/b/c");
    std::ofstream(path / "a/b/c/f") << "x";
    fs::create_directory_symlink(root / "outside", path / "outside");
    fs::create_directory_symlink(root / "outside", path / "a/b/link");
    fs::create_symlink(kept, path / "a/file-link");
    ::chmod((path / "a/b").c_str(), 0700);
    ASSERT_TRUE(dir->remove());
    // symlink_status does not follow links, so even a dangling link left at this path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(dir->remove());  // again: nothing to do
  }
  EXPECT_EQ(root.read("outside/keep.txt"), "precious");

  // The destructor removes what was not removed.
  {
    auto dir = fresh_temp_dir(*home);
    ASSERT_TRUE(dir);
    // Copied out because dir is gone once the block ends.
    path = dir->path();
    std::ofstream(path / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
}  // namespace pm::ai_names
