/*
 * Checks how writable roots are built and how a target path is judged against them. Each test lays
 * out real folders, files and links in a temporary folder, calls the builder or the check, and
 * compares the resolved path or the start of the error. Refusals are also checked for side
 * effects: nothing may be created where a link leads. Expected paths start from canonical folders,
 * because accepted paths come back with their links resolved.
 */
#include "core/fs/roots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/sys.hpp"
#include "tests/core/fs/fs_helpers.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WritableRoots, CheckTargets) {
  test::RootedDir d;
  fs::create_directories(d.root / "sub");
  fs::create_directories(d.out / "elsewhere");
  d.dir.write("root/file.txt", "x");
  fs::create_directory_symlink(d.out, d.root / "to_out");
  fs::create_directory_symlink(d.root / "sub", d.out / "to_sub");
  fs::create_directory_symlink("sub", d.root / "rel_link");
  fs::create_symlink(d.root / "file.txt", d.root / "file_link");
  fs::create_symlink(d.dir / "nowhere", d.root / "dangling");
  const std::string deep_rel = "deep/" + test::long_name(250) + "/" + test::long_name(250, 'm') +
                               "/" + test::long_name(250, 'o');
  // Each turn adds 201 bytes until the path is longer than 4200, past Linux's PATH_MAX of 4096,
  // while each added name stays under the 255-byte limit.
  std::string very_long = d.root.native();
  while (very_long.size() <= 4200) very_long += "/" + test::long_name(200);

  // Links in the folder part are resolved before the path is compared with the root: out/to_sub/x
  // becomes root/sub/x and passes, while root/to_out/elsewhere/x ends up outside and fails. A link
  // as the last name is refused even if it points into the root. The comparison goes by whole
  // names, so a sibling whose name is the root's plus 2 is outside. file.txt/x passes here;
  // writing below a file fails later, as the SafeWrite tests show.
  const struct {
    const char* name;
    std::string target;
    std::string checked;  // expected checked path; empty when refused
    std::string says;     // refusal text (start)
  } cases[] = {
      {"missing levels kept as given", d.root / "a/b/c.jpg", d.root / "a/b/c.jpg", ""},
      {"the root itself", d.root, d.root, ""},
      {"existing file", d.root / "file.txt", d.root / "file.txt", ""},
      {"doubled separators and dots dropped", d.root.native() + "//./sub/x", d.root / "sub/x", ""},
      {"through a link leading outside", d.root / "to_out/elsewhere/x", "", "outside the writable roots: "},
      {"from outside through a link leading in", d.out / "to_sub/x", d.root / "sub/x", ""},
      {"relative link inside", d.root / "rel_link/new", d.root / "sub/new", ""},
      {"target is a link into the root", d.root / "file_link", "", "target is a symlink: "},
      {"target is a dangling link", d.root / "dangling", "", "target is a symlink: "},
      {"through a dangling link", d.root / "dangling/x", "", "No such file or directory (os error 2)"},
      {"outside", d.out / "x.jpg", "", "outside the writable roots: "},
      {"sibling with a longer name", d.root.native() + "2/x", "", "outside the writable roots: "},
      {"case differs", d.root.parent_path() / "ROOT/x", "", "outside the writable roots: "},
      {"relative", "root/x", "", "not an absolute path: root/x"},
      {"dot-dot even when it stays inside", d.root / "sub/../x", "", "'..' is not allowed: "},
      {"NUL byte", d.root.native() + std::string("/a\0b", 4), "", "path holds a NUL byte: "},
      {"under a file", d.root / "file.txt/x", d.root / "file.txt/x", ""},
      {"non-UTF-8 name", d.root / "\xff\xfe.jpg", d.root / "\xff\xfe.jpg", ""},
      {"name of 255 bytes", d.root / test::long_name(255), d.root / test::long_name(255), ""},
      {"path over 4096 bytes", very_long, very_long, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_writable_target(d.roots, c.target);
    if (c.checked.empty()) {
      ASSERT_FALSE(checked) << *checked;
      EXPECT_THAT(checked.error(), StartsWith(c.says));
    } else {
      ASSERT_TRUE(checked) << checked.error();
      // Compared as strings, because path equality would overlook a doubled separator.
      EXPECT_EQ(checked->native(), c.checked);
    }
  }
  EXPECT_TRUE(fs::is_empty(d.out / "elsewhere")) << "a check creates nothing";
}

TEST(WritableRoots, LongExistingPathsAreWalkedByHandles) {
  test::RootedDir d;
  std::string rel;
  // Twenty names of 250 bytes, from a to t, with 19 slashes make 5019 bytes, so a single call with
  // the full path would fail with ENAMETOOLONG.
  for (int i = 0; i < 20; ++i) rel += (i ? "/" : "") + test::long_name(250, static_cast<char>('a' + i));
  test::make_deep(d.root, rel);
  auto checked = check_target(d.roots, d.root.native() + "/" + rel + "/x.jpg");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_GT(checked->path.native().size(), 5000u);
  // The walk must reach the deepest folder, leaving just the file name as the part that does not
  // exist.
  EXPECT_TRUE(checked->in_folder());
  EXPECT_FALSE(checked->exists);
  EXPECT_EQ(checked->name(), "x.jpg");
}

TEST(WritableRoots, Building) {
  test::TempDir dir;
  dir.write("a_file", "x");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // The temporary folder may itself lie behind a link, and roots come back resolved.
  const std::string canon = fs::canonical(dir.path()).native();

  // Unlike a target, a root given as a link to a folder is accepted and resolved. The /proc case
  // shows that a volume root is any mount point and not just the top folder; it needs /proc to be
  // mounted on the test machine.
  const struct {
    const char* name;
    std::optional<fs::path> folder;
    std::string root;  // expected root; empty when refused
    std::string says;
  } cases[] = {
      {"nothing", std::nullopt, "", "no writable roots"},
      {"missing levels made", dir / "x/y/z", canon + "/x/y/z", ""},
      {"link resolved", dir / "link", canon + "/real", ""},
      {"relative", fs::path("rel/dir"), "", "writable root must be an absolute path without '..': rel/dir"},
      {"dot-dot", dir / "x/../y", "", "writable root must be an absolute path without '..': "},
      {"the volume root", fs::path("/"), "", "a volume root cannot be writable: /"},
      {"a mount point", fs::path("/proc"), "", "a volume root cannot be writable: /proc"},
      {"a file", dir / "a_file", "", "not a folder: "},
      {"below a file", dir / "a_file/sub", "", "not a folder: "},
      {"a dangling link", dir / "dangling", "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = new_writable_roots(c.folder);
    if (c.root.empty()) {
      ASSERT_FALSE(roots);
      EXPECT_THAT(roots.error(), StartsWith(c.says));
    } else {
      ASSERT_TRUE(roots) << roots.error();
      ASSERT_EQ(roots->roots.size(), 1u);
      EXPECT_EQ(roots->roots[0].native(), c.root);
      EXPECT_TRUE(fs::is_directory(c.root));
      // No lock is set by default; tests that need one put it in themselves.
      EXPECT_FALSE(roots->write_lock);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "gone")) << "a dangling link's target is never created";
}

TEST(WritableRoots, LibraryRootsAndTheirRecoveryFolder) {
  test::TempDir dir;
  const std::string canon = fs::canonical(dir.path()).native();
  // The trailing slash must not reach the stored root. The second root lies inside the first and
  // is created together with it.
  auto roots = library_writable_roots(dir.path() / "Library/");
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->roots.size(), 2u);
  EXPECT_EQ(roots->roots[0].native(), canon + "/Library");
  EXPECT_EQ(roots->roots[1].native(), canon + "/Library/_Recovery");
  EXPECT_TRUE(fs::is_directory(roots->roots[1]));
  EXPECT_TRUE(check_writable_target(*roots, roots->roots[1] / "x"));
  // Library2 starts with the same letters as the root but is another folder, so it must be
  // refused.
  EXPECT_FALSE(check_writable_target(*roots, dir / "Library2/x"));
  // Only the chosen folder was made.
  std::vector<std::string> beside;
  // Lists one level only, so _Recovery inside Library does not show up here.
  for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Library"});
  // Built again over what the first build made.
  auto again = library_writable_roots(dir.path() / "Library");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->roots, roots->roots);
}

TEST(WritableRoots, LibraryRootsRefuseALinkOrAFileAtEitherName) {
  using Arrange = void (*)(const fs::path& lib, const fs::path& elsewhere);
  // library_writable_roots is stricter than new_writable_roots, which follows a link to a folder:
  // here a link is refused both at the library's own name and at the recovery folder's.
  const struct {
    const char* name;
    Arrange arrange;
    std::string says;
  } cases[] = {
      {"the library is a link to a folder",
       [](const fs::path& lib, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, lib); },
       "writable root is a symlink: "},
      {"the library is a dangling link",
       [](const fs::path& lib, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere / "gone", lib); },
       "writable root is a symlink: "},
      {"the recovery folder is a link to a folder",
       [](const fs::path& lib, const fs::path& elsewhere) {
         // The library is a real folder here, so the refusal can only come from the recovery name.
         fs::create_directory(lib);
         fs::create_directory_symlink(elsewhere, lib / "_Recovery");
       },
       "writable root is a symlink: "},
      {"the recovery folder is a dangling link",
       [](const fs::path& lib, const fs::path& elsewhere) {
         fs::create_directory(lib);
         fs::create_directory_symlink(elsewhere / "gone", lib / "_Recovery");
       },
       "writable root is a symlink: "},
      {"a file at the recovery folder's name",
       [](const fs::path& lib, const fs::path&) {
         fs::create_directory(lib);
         std::ofstream(lib / "_Recovery") << "x";
       },
       "not a folder: "},
      {"a file at the library's name", [](const fs::path& lib, const fs::path&) { std::ofstream(lib) << "x"; },
       "not a folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path elsewhere = dir / "source";
    fs::create_directory(elsewhere);
    c.arrange(dir / "lib", elsewhere);
    auto roots = library_writable_roots(dir / "lib");
    // Not an ASSERT, so the checks for stray folders below still run when a link was wrongly
    // accepted.
    EXPECT_FALSE(roots) << "accepted";
    if (!roots) {
      EXPECT_THAT(roots.error(), StartsWith(c.says));
    }
    // For the dangling links this also proves that the missing folder gone was not created through
    // the link.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made where a link leads";
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.insert(e.path().filename());
    // A set, because the order of directory entries is unspecified. The link or file at lib must
    // still be there after the refusal.
    EXPECT_EQ(beside, (std::set<std::string>{"lib", "source"}));
  }
}

TEST(WritableRoots, VolumeRoot) {
  io::UniqueFd slash(::open("/", O_PATH | O_DIRECTORY));
  // This has to be an ordinary folder: if the tests' root were itself a mount point, the second
  // expectation would fail.
  io::UniqueFd tmp(::open(test::isolated_root().c_str(), O_PATH | O_DIRECTORY));
  EXPECT_TRUE(is_volume_root(slash.get()));
  EXPECT_FALSE(is_volume_root(tmp.get()));
}

}  // namespace
}  // namespace pm
