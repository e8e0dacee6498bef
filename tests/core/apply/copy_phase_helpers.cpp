/*
 * Builds a small world for the copy-phase tests: two source folders, a job database and a library,
 * all below one root. Tests add files, which puts rows in the database and, if wanted, bytes on
 * disk, then run the planning step and query what it recorded. After freeze_sources, the
 * destructor compares the source folders with their earlier state, so each such test also checks
 * that its sources were left alone.
 */
#include "tests/core/apply/copy_phase_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/sys.hpp"
#include "core/hash/hash.hpp"
#include "core/library/records.hpp"
#include "core/scan/light_key.hpp"
#include "tests/support/file_rows.hpp"

namespace pm::apply::test_world {

// Maps each path to content, modification time and change time, the times in nanoseconds (1 s and
// 5 ns give 1,000,000,005). The change time reveals a file that was rewritten and had its
// modification time set back. lstat describes a symbolic link itself, and anything but a regular
// file gets empty content. A missing root gives an empty map.
Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().native()] = {S_ISREG(st.st_mode) ? io::read_regular_file(it->path().c_str()).value_or("") : "",
                                st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  return out;
}

// Drops the folders and uses one fixed month, so "a/IMG.jpg" and "b/IMG.jpg" both ask for
// "2021/07/IMG.jpg" and the planner has to resolve the clash.
std::string flat_layout(const NamingInput& in) {
  const std::string& name = in.zip_entry.empty() ? in.rel_path : in.zip_entry;
  return "2021/07/" + std::filesystem::path(name).filename().string();
}

World::World(const std::filesystem::path& root, bool tmpfs) : root_(root) {
  std::filesystem::create_directories(root_);
  if (tmpfs) {
    a_.emplace(root_ / "a");
    b_.emplace(root_ / "b");
  }
  std::filesystem::create_directories(root_ / "a");
  std::filesystem::create_directories(root_ / "b");
  auto opened = db::open_job_database(root_ / "jobs.db");
  EXPECT_TRUE(opened) << opened.error();
  if (opened) db = std::move(*opened);
  pm::test::add_source(db, 1, 1, source_folder(1));
  pm::test::add_source(db, 1, 2, source_folder(2));
  setup.layout = flat_layout;
  // The setup keeps pointers to members of this object, so a World must stay where it was
  // constructed.
  setup.enrichment = &inputs;
  setup.workers.pause = &pause;
  make_library("lib");
}

void World::make_library(const std::string& name) {
  auto made = library_writable_roots(root_ / name);
  EXPECT_TRUE(made) << made.error();
  if (!made) return;
  // The roots are stored in the member first, because the setup points at that member and not at
  // the local result.
  roots = std::move(*made);
  lib_ = roots.roots.at(0);
  setup.workers.roots = &roots;
  setup.workers.library_root = lib_;
}

World::~World() {
  // Without a call to freeze_sources this map is empty and nothing is compared.
  for (const auto& [folder, before] : before_) {
    EXPECT_EQ(snapshot(folder), before) << "a source changed: " << folder;
  }
}

std::int64_t World::add(const std::string& rel, const std::optional<std::string>& bytes, const Added& how) {
  std::string content = bytes.value_or("");
  // Without bytes no file is created, but the row is still added, with size 0 and by default the
  // hash of empty content.
  if (bytes) {
    const auto path = std::filesystem::path(source_folder(how.source)) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *bytes;
  }
  pm::test::FileRow row;
  row.source_id = how.source;
  row.rel_path = rel;
  row.zip_entry = how.zip_entry;
  row.size = static_cast<std::int64_t>(content.size());
  row.best_date = how.date;
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  // A row gets a light key or a full hash, not both; `light` takes precedence over `no_hash`.
  if (how.light)
    row.light_key = read::format_light_key(content.size(), {data, content.size()}, std::nullopt);
  else if (!how.no_hash)
    row.blake3 = hash::blake3_hex(content);
  const std::string& name = how.zip_entry.empty() ? rel : how.zip_entry;
  // substr(1) removes the dot and throws on an empty string, so a name without an extension needs
  // `how.ext`.
  row.ext = how.ext.empty() ? std::filesystem::path(name).extension().string().substr(1) : how.ext;
  const auto id = pm::test::add_file(db, row);
  pm::test::add_ledger(db, 1, id, "kept");
  return id;
}

// Call this after the last file is added, since a later addition would count as a change.
void World::freeze_sources() {
  for (int s : {1, 2}) before_[source_folder(s)] = snapshot(source_folder(s));
}

// Reads the plan from the database anew on each call, so a second run sees what the first one
// recorded.
Result<std::vector<std::string>> World::run() {
  auto rows = library::load_copy_plan(db, 1);
  if (!rows) return fail(std::move(rows.error()));
  return plan_library_copy(db, 1, setup, *rows);
}

std::vector<std::string> World::column(const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  // SQL NULL comes back as the text "NULL", which keeps it apart from an empty string.
  auto walked = st->for_each_row([&](db::Statement& s) { out.emplace_back(s.is_null(0) ? "NULL" : s.text(0)); });
  EXPECT_TRUE(walked) << walked.error();
  return out;
}

std::map<std::string, std::string> World::placed() {
  std::map<std::string, std::string> out;
  auto st = db.prepare(
      "SELECT f.rel_path, f.zip_entry, l.dest_path FROM library_files l JOIN files f ON f.id=l.file_id");
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  auto walked = st->for_each_row([&](db::Statement& s) {
    std::string key(s.text(0));
    // Archive entries get a key such as "a.zip!IMG.jpg". The source is not part of the key, so
    // equal paths in both sources would share one entry.
    if (!s.text(1).empty()) key += "!" + std::string(s.text(1));
    out[key] = std::string(s.text(2));
  });
  EXPECT_TRUE(walked) << walked.error();
  return out;
}

}  // namespace pm::apply::test_world
