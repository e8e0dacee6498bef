// A small build world for the copy-phase tests: a job database with
// sources "a" (id 1) and "b" (id 2), each a folder (or a tmpfs mount when a
// test asks), a library beside them, and kept files added by name.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/apply/plan.hpp"
#include "core/db/connection.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::apply::test_world {

// Bytes, modification and change times of every entry below `root`.
using Snapshot = std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>>;
Snapshot snapshot(const std::filesystem::path& root);

struct Added {
  std::int64_t source = 1;
  bool light = false;    // a light key instead of a BLAKE3
  bool no_hash = false;  // neither
  std::string zip_entry;  // the file is an archive; its member is kept
  std::string ext;        // default: from the name
  std::optional<std::string> date;
};

class World {
 public:
  // Everything below `root`; `tmpfs` mounts the two source folders.
  explicit World(const std::filesystem::path& root, bool tmpfs = false);

  bool mounted() const { return !a_ || (a_->mounted() && b_->mounted()); }
  // Writes the source file (unless `bytes` is none) and its kept row.
  std::int64_t add(const std::string& rel, const std::optional<std::string>& bytes, const Added& how = {});
  // Starts sources' snapshots: the check runs when the world ends.
  void freeze_sources();
  // Plans and copies what load_copy_plan lists.
  Result<std::vector<std::string>> run();
  // rel_path (or "rel!member") -> dest_path of every library_files row.
  std::map<std::string, std::string> placed();
  std::vector<std::string> column(const std::string& sql);
  std::string source_folder(std::int64_t source) const { return (root_ / (source == 1 ? "a" : "b")).string(); }
  std::filesystem::path lib() const { return lib_; }
  void unmount_a() { a_->unmount(); }
  void unmount_b() { b_->unmount(); }
  void make_library(const std::string& name);
  ~World();

  db::JobDatabase db;
  WritableRoots roots;
  CancelFlag pause;
  CopyPlanSetup setup;
  repair::EnrichmentInputs inputs;

 private:
  std::filesystem::path root_;
  std::filesystem::path lib_;
  std::optional<pm::test::Tmpfs> a_, b_;
  std::map<std::string, Snapshot> before_;
};

// "2021/07/<file name>", the member's name for a zip member.
std::string flat_layout(const NamingInput& in);

}  // namespace pm::apply::test_world
