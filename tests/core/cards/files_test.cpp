/*
 * Runs the card file code against real folders and files in temporary directories, checking both
 * what it returns and what is left on disk. The tests go from choosing the cards folder from the
 * environment, through opening it, to writing numbered previews and saving to a path the caller
 * names. Refused cases also check that whatever was in the way is unchanged. ScopedEnv keeps
 * environment edits inside one case, and NameTaker steps between the preview writer and the system
 * to occupy a name just before it is created.
 */
#include "core/cards/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "tests/support/temp.hpp"

namespace pm::cards {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The eight signature bytes are followed by plain text, not image data, so a test that succeeds
// with this shows that the writers check the start of the bytes and do not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a card";

CardPng card_png(std::string bytes = kPng) { return CardPng{std::move(bytes), 2, 1200, 630}; }

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type bits and keeps the permission, set-id and sticky bits. If the call fails, the zeroed struct
// gives 0 after the failure is recorded.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. nullopt records a variable that was not set, which must be unset again and not
    // restored as empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its first value: HOME going from /a to /b
    // to /c saves /a then /b, and restores /b, then /a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CardsFolder, PathFromTheEnvironment) {
  // nullptr unsets a variable. The cases show that an empty cache folder counts like an unset one,
  // that relative values are passed over, and that with no usable home the path starts at the
  // root.
  const struct {
    const char* name;
    const char* runtime;
    const char* cache;
    const char* home;
    const char* folder;
  } cases[] = {
      {"runtime folder first", "/run/user/7", "/c", "/h", "/run/user/7/photo-marmix-cards"},
      {"a relative runtime folder is ignored", "run", "/c", "/h", "/c/photo-marmix-cards"},
      {"cache folder next", nullptr, "/c", "/h", "/c/photo-marmix-cards"},
      {"then the home's cache", nullptr, "", "/h", "/h/.cache/photo-marmix-cards"},
      {"a relative home is ignored", nullptr, nullptr, "h", "/.cache/photo-marmix-cards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case starts from the process's own environment and not from
    // the previous case's values.
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("HOME", c.home);
    EXPECT_EQ(cards_folder(), std::filesystem::path(c.folder));
  }
}

TEST(CardsFolder, MadePrivateAndTakenOnlyAsOurOwn) {
  const struct {
    const char* name;
    std::function<std::filesystem::path(const test::TempDir&)> prepare;
    const char* refused;  // nullptr: taken
  } cases[] = {
      {"missing, with a missing parent: made",
       [](const test::TempDir& d) { return d / "run/photo-marmix-cards"; }, nullptr},
      {"ours but open to others: tightened",
       [](const test::TempDir& d) {
         // The mode is set in a separate chmod because the mode given at creation is cut down by
         // the process umask, which would make the starting point depend on who runs the test.
         std::filesystem::create_directory(d / "cards");
         ::chmod((d / "cards").c_str(), 0777);
         return d / "cards";
       },
       nullptr},
      {"a link to a folder",
       [](const test::TempDir& d) {
         std::filesystem::create_directory(d / "elsewhere");
         ::chmod((d / "elsewhere").c_str(), 0755);
         std::filesystem::create_directory_symlink(d / "elsewhere", d / "cards");
         return d / "cards";
       },
       "cards folder is a link: "},
      {"a link to nothing",
       [](const test::TempDir& d) {
         // The target is never created here, so the link dangles. The link itself must be noticed,
         // since a check that follows it would see a missing folder and could go on to make one.
         std::filesystem::create_directory_symlink(d / "elsewhere", d / "cards");
         return d / "cards";
       },
       "cards folder is a link: "},
      {"a file",
       [](const test::TempDir& d) { return d.write("cards", "x"); }, "cards folder is not a folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = c.prepare(dir);
    auto roots = open_cards_folder(folder);
    if (!c.refused) {
      ASSERT_TRUE(roots) << roots.error();
      ASSERT_EQ(roots->roots.size(), 1u);
      // Compared in canonical form because the temporary directory may itself be reached through a
      // link.
      EXPECT_EQ(roots->roots.front(), std::filesystem::canonical(folder));
      EXPECT_EQ(mode_of(folder), 0700u);
      continue;
    }
    ASSERT_FALSE(roots);
    EXPECT_THAT(roots.error(), StartsWith(c.refused));
    // What a link leads to is neither made nor changed.
    if (std::filesystem::exists(dir / "elsewhere")) EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
    else EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "elsewhere")));
  }
}

TEST(CardsFolder, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  test::TempDir dir;
  const auto folder = dir / "cards";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  // Giving a folder to another user needs root, hence the skip above. The mode is set before this
  // call and compared at the end, which shows that ownership is checked before permissions are
  // tightened.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto roots = open_cards_folder(folder);
  ASSERT_FALSE(roots);
  EXPECT_THAT(roots.error(), StartsWith("cards folder is not ours: "));
  EXPECT_EQ(mode_of(folder), 0755u);
}

// Puts something in the way of the first name the preview writer tries:
// either a finished file of that name or a stray partial file of it, made
// for real just before the writer's own create.
class NameTaker : public io::SysWrapper {
 public:
  // kPartial occupies the name the bytes are first written to, while kFile occupies the finished
  // name. The two make the writer meet the collision at different steps.
  enum class What { kPartial, kFile };
  explicit NameTaker(What what) : io::SysWrapper(io::posix_sys()), what_(what) {}
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const std::string_view n(name);
    // An empty taken_ means nothing has been blocked yet, so this fires once and the writer's next
    // attempt goes through. Opens without O_CREAT, such as those of folders, pass by untouched.
    if (taken_.empty() && (flags & O_CREAT) && n.ends_with(".partial")) {
      // Eight is the length of ".partial", so "card-1-2-3.png.partial" is remembered as
      // "card-1-2-3.png".
      taken_ = std::string(n.substr(0, n.size() - 8));
      const std::string blocker = what_ == What::kPartial ? std::string(n) : taken_;
      // Calls the system directly and not through this wrapper, which would come back here. O_EXCL
      // makes the test fail if the name already existed, so the blocker is known to be this one.
      const int fd = ::openat(dir, blocker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "older", 5), 5);
      ::close(fd);
    }
    return io::SysWrapper::openat(dir, name, flags, mode);
  }
  const std::string& taken() const { return taken_; }

 private:
  What what_;
  std::string taken_;
};

// The counter of a preview name "card-{pid}-{ns}-{counter}.png", after
// checking the name has that shape.
std::uint64_t counter_of(const std::string& name) {
  const std::string_view prefix = "card-", suffix = ".png";
  std::string_view n(name);
  const bool framed = n.starts_with(prefix) && n.ends_with(suffix);
  EXPECT_TRUE(framed) << name;
  if (!framed) return 0;
  // Cuts the frame off, leaving "12-345-6" from "card-12-345-6.png". The early return above keeps
  // the subtraction from wrapping round on a name too short to hold both ends.
  n = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
  std::vector<std::string_view> parts;
  // Splits at each dash and also keeps the piece after the last one. Two dashes in a row give an
  // empty part, which the digit check below reports.
  for (std::size_t at = 0;;) {
    const std::size_t dash = n.find('-', at);
    parts.push_back(n.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  EXPECT_EQ(parts.size(), 3u) << name;
  for (const auto part : parts)
    EXPECT_TRUE(!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos) << name;
  return parts.size() == 3 ? std::stoull(std::string(parts[2])) : 0;
}

TEST(CardPreviews, TwoRendersGiveTwoFiles) {
  test::TempDir dir;
  const auto folder = dir / "cards";
  auto first = write_card_preview(card_png(), folder);
  ASSERT_TRUE(first) << first.error().text;
  auto second = write_card_preview(card_png(kPng + "second"), folder);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path.parent_path(), std::filesystem::canonical(folder));
  EXPECT_EQ(dir.read("cards/" + first->path.filename().string()), kPng);
  EXPECT_EQ(dir.read("cards/" + second->path.filename().string()), kPng + "second");
  EXPECT_EQ(first->path.filename().string().rfind(fmt::format("card-{}-", ::getpid()), 0), 0u);
  // Compared as greater and not as an exact number, because the counter may already have moved on
  // in this process. A growing counter keeps names apart even when process id and time are equal.
  EXPECT_GT(counter_of(second->path.filename()), counter_of(first->path.filename()));
  EXPECT_EQ(first->collage_drawn, 2u);
  EXPECT_EQ(first->width, 1200u);
  EXPECT_EQ(first->height, 630u);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(CardPreviews, ATakenNameCostsOnlyTheNextCounter) {
  const struct {
    const char* name;
    NameTaker::What what;
    std::string left;  // what stays under the taken name
  } cases[] = {
      {"a stray partial file", NameTaker::What::kPartial, ".partial"},
      {"an older preview", NameTaker::What::kFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    NameTaker sys(c.what);
    auto written = write_card_preview(card_png(), dir / "cards", sys);
    ASSERT_TRUE(written) << written.error().text;
    // Proves that a blocker was really placed. Without this, a change in how partial files are
    // named would leave nothing blocked and the comparison below without meaning.
    ASSERT_FALSE(sys.taken().empty());
    EXPECT_EQ(counter_of(written->path.filename()), counter_of(sys.taken()) + 1);
    EXPECT_EQ(dir.read("cards/" + written->path.filename().string()), kPng);
    // The blocker is untouched.
    EXPECT_EQ(dir.read("cards/" + sys.taken() + c.left), "older");
  }
}

TEST(CardPreviews, OnlyPngBytesAreWritten) {
  test::TempDir dir;
  // Nothing at all, seven of the eight signature bytes, and another format. The seven-byte case
  // shows that the whole signature has to be there.
  for (const std::string& bytes : {std::string(), std::string("\x89PNG\r\n\x1a", 7), std::string("GIF89a..")}) {
    auto written = write_card_preview(card_png(bytes), dir / "cards");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CardErrorKind::kInvalidInput);
    EXPECT_EQ(written.error().text, "not a PNG");
  }
  // The bytes are checked before the folder is made, so a refused card leaves no empty folder
  // behind.
  EXPECT_FALSE(dir.exists("cards"));
}

TEST(SaveCardPng, WritesOnlyANewFileInAnExistingFolder) {
  test::TempDir dir;
  const auto folder = dir / "Cards";
  std::filesystem::create_directory(folder);
  const auto old_file = dir.write("Cards/old.png", "old bytes");
  std::filesystem::create_symlink(dir / "nowhere", folder / "dangling.png");
  std::filesystem::create_directory_symlink(folder, dir / "via-link");
  const auto a_file = dir.write("file", "x");
  const struct {
    const char* name;
    std::string png;
    std::filesystem::path target;
    std::optional<CardErrorKind> kind;
    std::string says;
  } cases[] = {
      {"a new file", kPng, folder / "receipt.png", {}, ""},
      {"through a link to the folder", kPng, dir / "via-link/linked.png", {}, ""},
      {"not a PNG", "GIF89a..", folder / "gif.png", CardErrorKind::kInvalidInput, "not a PNG"},
      {"no folder", kPng, "receipt.png", CardErrorKind::kInvalidInput, "no folder in the path"},
      {"a missing folder", kPng, dir / "missing/receipt.png", CardErrorKind::kNotFound,
       "no such folder: " + (dir / "missing").string()},
      {"a file as the folder", kPng, a_file / "receipt.png", CardErrorKind::kNotFound,
       "no such folder: " + a_file.string()},
      {"an existing file", kPng, old_file, CardErrorKind::kAlreadyExists, "already exists: " + old_file.string()},
      {"a link to nothing", kPng, folder / "dangling.png", CardErrorKind::kAlreadyExists,
       "already exists: " + (folder / "dangling.png").string()},
      {"the root folder", kPng, "/pm-card-test-never-written.png", CardErrorKind::kOther,
       "a volume root cannot be writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_card_png(c.png, c.target);
    if (!c.kind) {
      ASSERT_TRUE(saved) << saved.error().text;
      // The result names the real folder: saving to via-link/linked.png returns the path of
      // linked.png inside Cards. Only the parent is resolved, and the file name is kept as given.
      EXPECT_EQ(*saved, std::filesystem::canonical(c.target.parent_path()) / c.target.filename());
      EXPECT_EQ(dir.read(std::filesystem::relative(*saved, std::filesystem::canonical(dir.path())).string()), kPng);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, *c.kind);
    EXPECT_THAT(saved.error().text, StartsWith(c.says));
  }
  // Checked after all the cases, so that a refusal which still wrote something is caught: the old
  // file keeps its bytes, and the dangling link is neither replaced nor followed to create its
  // target.
  EXPECT_EQ(dir.read("Cards/old.png"), "old bytes");
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_FALSE(std::filesystem::exists("/pm-card-test-never-written.png"));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
}

}  // namespace
}  // namespace pm::cards
