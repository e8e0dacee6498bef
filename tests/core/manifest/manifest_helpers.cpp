/*
 * Fills a job database and a library folder so that manifest tests start from matching rows and
 * files. SetUp() must run first: it adds source 1 and sets the library root that the other helpers
 * write under. add_source_file() then gives the file id that the copy, extra and enrichment
 * helpers take. All rows belong to job 1.
 */
#include "tests/core/manifest/manifest_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include "core/base/sys.hpp"
#include "core/hash/hash.hpp"
#include "core/manifest/write.hpp"
#include "tests/support/file_rows.hpp"

namespace pm::manifest::test {

namespace fs = std::filesystem;

// The base class goes first, since everything below uses its database and folder.
void LibraryTest::SetUp() {
  JobDatabaseTest::SetUp();
  // A source path that needs quoting in the CSV.
  source_ = dir_ / "Photos, \"best\"";
  fs::create_directories(source_);
  pm::test::add_source(db_, 1, 1, source_.native());
  auto roots = library_writable_roots(dir_ / "lib");
  ASSERT_TRUE(roots) << roots.error();
  roots_ = std::move(*roots);
  lib_ = roots_.roots[0];
}

// Adds rows alone and puts no file in the source folder. The recorded size is 3 whatever bytes a
// later copy holds.
std::int64_t LibraryTest::add_source_file(const std::string& rel_path, std::optional<std::string> blake3,
                                          const std::string& outcome, std::optional<std::int64_t> target,
                                          std::int64_t mtime) {
  pm::test::FileRow row;
  row.rel_path = rel_path;
  row.blake3 = std::move(blake3);
  row.size = 3;
  row.mtime = mtime;
  const std::int64_t id = pm::test::add_file(db_, row);
  pm::test::add_ledger(db_, 1, id, outcome, target);
  return id;
}

// The digest and size are computed from the bytes just written, so row and file agree; a test that
// needs a mismatch has to change one of them afterwards. A failed ASSERT leaves this helper only,
// and the calling test runs on with the failure recorded.
void LibraryTest::add_copy(std::int64_t file_id, const std::string& dest, const std::string& bytes) {
  fs::create_directories((lib_ / dest).parent_path());
  std::ofstream(lib_ / dest, std::ios::binary) << bytes;
  auto st = db_.prepare("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (?1,1,?2,?3,?4)");
  ASSERT_TRUE(st) << st.error();
  auto r = st->bind(1, file_id)
               .bind_text(2, dest)
               .bind_text(3, hash::blake3_hex(bytes))
               .bind(4, static_cast<std::int64_t>(bytes.size()))
               .run();
  ASSERT_TRUE(r) << r.error();
}

void LibraryTest::add_extra(std::int64_t file_id, const std::string& dest, const std::string& bytes) {
  fs::create_directories((lib_ / dest).parent_path());
  std::ofstream(lib_ / dest, std::ios::binary) << bytes;
  // Here the path is ?1 and the file id ?2, the reverse of add_copy(), so the binds below follow
  // that order.
  auto st = db_.prepare(
      "INSERT INTO library_extras(job_id, dest_path, file_id, kind, blake3, size) VALUES (1,?1,?2,'xmp',?3,?4)");
  ASSERT_TRUE(st) << st.error();
  auto r = st->bind_text(1, dest)
               .bind(2, file_id)
               .bind_text(3, hash::blake3_hex(bytes))
               .bind(4, static_cast<std::int64_t>(bytes.size()))
               .run();
  ASSERT_TRUE(r) << r.error();
}

// Both digests are stored as given and no file is written, so the caller must keep library_blake3
// in step with the copy on disk.
void LibraryTest::add_enrichment(std::int64_t file_id, const std::string& method, const std::string& fields,
                                 const std::string& source_blake3, const std::string& library_blake3,
                                 std::optional<std::string> head, std::optional<std::string> sidecar) {
  auto st = db_.prepare(
      "INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, library_blake3, "
      "head_path, sidecar_path, at) VALUES (?1,1,?2,?3,'id',?4,?5,?6,?7,0)");
  ASSERT_TRUE(st) << st.error();
  auto r = st->bind(1, file_id)
               .bind_text(2, method)
               .bind_text(3, fields)
               .bind_text(4, source_blake3)
               .bind_text(5, library_blake3)
               .bind_opt_text(6, head)
               .bind_opt_text(7, sidecar)
               .run();
  ASSERT_TRUE(r) << r.error();
}

void LibraryTest::exec(const std::string& sql) {
  auto r = db_.exec(sql);
  ASSERT_TRUE(r) << r.error();
}

std::optional<std::string> LibraryTest::read_lib(const std::string& name) const {
  return io::read_regular_file((lib_ / name).c_str());
}

int LibraryTest::manifests_present() const {
  int n = 0;
  // symlink_status does not follow links, so a dangling link or a folder under a manifest's name
  // counts as present too.
  for (const auto name : kManifestNames) n += fs::exists(fs::symlink_status(lib_ / name)) ? 1 : 0;
  return n;
}

// ASSERT cannot be used in a function that returns a value, so a failed digest is recorded and
// yields an empty string.
std::string sha256_hex(const std::string& bytes) {
  hash::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto hex = h.hex();
  EXPECT_TRUE(hex) << hex.error();
  return hex.value_or("");
}

}  // namespace pm::manifest::test
