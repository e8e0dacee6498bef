// A small built library for the manifest tests: a job database with one
// source, its files and ledger, library copies and extras on disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fs/roots.hpp"
#include "tests/support/job_db.hpp"

namespace pm::manifest::test {

class LibraryTest : public pm::test::JobDatabaseTest {
 public:
  // Public, so that a table's case can build its own library in a fresh
  // fixture.
  using pm::test::JobDatabaseTest::db_;
  using pm::test::JobDatabaseTest::dir_;
  void SetUp() override;

  // A file of the source with its ledger outcome; gives its id.
  std::int64_t add_source_file(const std::string& rel_path, std::optional<std::string> blake3,
                               const std::string& outcome, std::optional<std::int64_t> target = std::nullopt,
                               std::int64_t mtime = 0);
  // A copy on disk with its library_files row (blake3 of `bytes`).
  void add_copy(std::int64_t file_id, const std::string& dest, const std::string& bytes);
  // An extra file on disk with its library_extras row.
  void add_extra(std::int64_t file_id, const std::string& dest, const std::string& bytes);
  void add_enrichment(std::int64_t file_id, const std::string& method, const std::string& fields,
                      const std::string& source_blake3, const std::string& library_blake3,
                      std::optional<std::string> head, std::optional<std::string> sidecar);
  // Runs SQL fixed by the test.
  void exec(const std::string& sql);

  // The text of the library file `name`; none when missing.
  std::optional<std::string> read_lib(const std::string& name) const;
  int manifests_present() const;

  std::filesystem::path source_;
  WritableRoots roots_;
  std::filesystem::path lib_;
};

std::string sha256_hex(const std::string& bytes);

}  // namespace pm::manifest::test
