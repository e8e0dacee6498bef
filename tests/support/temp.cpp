/*
 * Creates temporary folders with mkdtemp and cleans them up. isolate_user_folders() makes one root
 * and points the user-folder variables and TMPDIR into it, so each TempDir made later lands inside
 * that root. A TempDir deletes its own folder, and an exit handler deletes the root with whatever
 * is left.
 */
#include "tests/support/temp.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pm::test {
namespace {
std::filesystem::path g_root;

std::filesystem::path make_temp_dir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `templ` ends up as the
  // real path.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return templ;
}
}  // namespace

void isolate_user_folders() {
  // A second call changes nothing, so the folders stay the same for the whole run.
  if (!g_root.empty()) return;
  g_root = make_temp_dir("pm-test-");
  const std::pair<const char*, const char*> vars[] = {
      {"HOME", "home"},          {"XDG_DATA_HOME", "data"},     {"XDG_STATE_HOME", "state"},
      {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "runtime"},
  };
  for (const auto& [name, sub] : vars) {
    const auto dir = g_root / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  setenv("TMPDIR", g_root.c_str(), 1);
  // Removed at exit unless a test asks to keep it for inspection.
  std::atexit([] {
    // Registered after g_root was constructed, so it runs before g_root is destroyed.
    if (!std::getenv("PM_KEEP_TEST_DIR")) {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
    }
  });
}

const std::filesystem::path& isolated_root() { return g_root; }

TempDir::TempDir() : path_(make_temp_dir("t-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before increment() steps into the folder, which is what lets the walk enter
    // it. Links are left out because permissions() would follow them and change the target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
  const auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool TempDir::exists(std::string_view rel) const {
  std::error_code ec;
  // Does not follow links, so a dangling link still exists.
  return std::filesystem::symlink_status(path_ / rel, ec).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace pm::test
