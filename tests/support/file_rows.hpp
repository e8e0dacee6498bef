// Rows of the job database for tests that read what a scan stored: a job,
// its sources and `files` rows with only the columns a test cares about.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db/connection.hpp"

namespace pm::test {

struct FileRow {
  std::int64_t job_id = 1;
  std::int64_t source_id = 1;
  std::string rel_path = "a.jpg";
  std::string zip_entry;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> blake3;
  std::optional<std::string> light_key;
  std::string kind = "photo";
  std::string ext = "jpg";
  std::optional<std::string> phash;  // bytes
  std::optional<std::int64_t> width, height, orientation;
};

// Inserts job `job_id` (when missing) and source `source_id` of it at
// `path` (when missing). Aborts the test on a database error.
void add_source(db::JobDatabase& db, std::int64_t job_id, std::int64_t source_id, const std::string& path);
// Inserts the row (its job and source must exist); gives its id.
std::int64_t add_file(db::JobDatabase& db, const FileRow& row);

}  // namespace pm::test
