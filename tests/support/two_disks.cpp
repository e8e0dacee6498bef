/*
 * Mounts two small disks, registers them as sources in a fresh job database, and compares
 * snapshots of them before and after the test. A test that never calls freeze_sources() gets no
 * comparison.
 */
#include "tests/support/two_disks.hpp"

#include <sys/stat.h>

#include "core/base/sys.hpp"
#include "tests/support/file_rows.hpp"

namespace pm::test {

Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself, not its target; an entry that cannot be examined is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().native()] = {S_ISREG(st.st_mode) ? io::read_regular_file(e.path().c_str()).value_or("") : "",
                              st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                              st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  return out;
}

void TwoDisks::SetUp() {
  a_.emplace(disk(1));
  b_.emplace(disk(2));
  // GTEST_SKIP returns from here, so the database stays unopened; TearDown still runs, with
  // before_ empty.
  if (!a_->mounted() || !b_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
  auto opened = db::open_job_database(dir_ / "jobs.db");
  ASSERT_TRUE(opened) << opened.error();
  db_ = std::move(*opened);
  add_source(db_, 1, 1, disk(1).string());
  add_source(db_, 1, 2, disk(2).string());
}

void TwoDisks::TearDown() {
  for (const auto& [root, before] : before_) {
    EXPECT_EQ(snapshot(root), before) << root;
  }
}

void TwoDisks::freeze_sources() {
  before_[disk(1)] = snapshot(disk(1));
  before_[disk(2)] = snapshot(disk(2));
}

}  // namespace pm::test
