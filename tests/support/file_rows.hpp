// Rows of the job database for tests that read what a scan stored: a job,
// its sources, `files` rows with only the columns a test cares about, and
// the Takeout sidecar and ledger rows that files point to.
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
  std::optional<std::int64_t> decode_ok, ends_with_eoi;  // stored as integers
  std::optional<std::string> embedded_payload;
  std::optional<std::string> make, model;
  std::optional<std::string> best_date, date_source, exif_dto;
  std::optional<double> gps_lat, gps_lon, gps_alt;
  std::optional<std::string> burst_id, live_photo_id;
  std::optional<std::string> takeout_album, album, folder_name, collection;
  std::optional<std::int64_t> dev, inode;
  std::optional<std::int64_t> sidecar_id;  // a `sidecars` row id
  std::int64_t is_placeholder = 0;
  std::int64_t is_package = 0;
  std::optional<std::int64_t> has_exif, camera_exposure;  // stored as integers
  std::optional<std::string> user_comment, capture_id;
};

// A matched Takeout JSON: `file_id` is the JSON file's own `files` row.
struct SidecarRow {
  std::int64_t job_id = 1;
  std::int64_t file_id = 0;
  std::string album_dir = "Photos from 2020";
  std::string json_name = "a.jpg.json";
  std::optional<std::string> title, description;
  std::optional<double> geo_lat, geo_lon, geo_alt;
};

// Inserts job `job_id` (when missing) and source `source_id` of it at
// `path` with `kind` (when missing). Aborts the test on a database error.
void add_source(db::JobDatabase& db, std::int64_t job_id, std::int64_t source_id, const std::string& path,
                const std::string& kind = "folder");
// Inserts the row (its job and source must exist); gives its id.
std::int64_t add_file(db::JobDatabase& db, const FileRow& row);
// Inserts the row (its JSON file must exist); gives its id.
std::int64_t add_sidecar(db::JobDatabase& db, const SidecarRow& row);
// Gives file `file_id` of job `job_id` its ledger outcome.
void add_ledger(db::JobDatabase& db, std::int64_t job_id, std::int64_t file_id, const std::string& outcome,
                std::optional<std::int64_t> target_file_id = std::nullopt);

}  // namespace pm::test
