/*
 * Fills the job database one row at a time through prepared statements whose values are bound by
 * placeholder number. Rows refer to each other by id, so calls go from parent to child: add_source
 * first, then add_file, then add_sidecar or add_ledger with the id that add_file returned.
 * Database errors are reported as test failures at the statement that caused them.
 */
#include "tests/support/file_rows.hpp"

#include <gtest/gtest.h>

namespace pm::test {
namespace {

// Keeps an absent number apart from a real 0.0: nullopt is stored as NULL, so a missing coordinate
// never reads as a point on the equator.
void bind_opt_real(db::Statement& st, int index, std::optional<double> value) {
  if (value)
    st.bind(index, *value);
  else
    st.bind_null(index);
}

}  // namespace

void add_source(db::JobDatabase& db, std::int64_t job_id, std::int64_t source_id, const std::string& path,
                const std::string& kind) {
  // OR IGNORE lets several sources share a job: a second call with the same job id keeps the
  // existing row and goes on to the source.
  auto job = db.prepare("INSERT OR IGNORE INTO jobs(id, name, created_at) VALUES(?1, 'job', 0)");
  // ASSERT_TRUE leaves only this function, which must therefore return void; the caller carries on
  // unless it checks for a fatal failure itself.
  ASSERT_TRUE(job) << job.error();
  auto r = job->bind(1, job_id).run();
  ASSERT_TRUE(r) << r.error();
  // The columns run kind, path while the placeholders run ?4, ?3, so the bindings below follow the
  // numbers and not the column order. A source id already in the table keeps its earlier kind and
  // path.
  auto src = db.prepare("INSERT OR IGNORE INTO sources(id, job_id, kind, path) VALUES(?1, ?2, ?4, ?3)");
  ASSERT_TRUE(src) << src.error();
  auto s = src->bind(1, source_id).bind(2, job_id).bind_text(3, path).bind_text(4, kind).run();
  ASSERT_TRUE(s) << s.error();
}

std::int64_t add_file(db::JobDatabase& db, const FileRow& row) {
  auto st = db.prepare(
      "INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, blake3, light_key, kind, ext, "
      "phash, width, height, orientation, decode_ok, ends_with_eoi, embedded_payload, make, model, best_date, "
      "date_source, exif_dto, gps_lat, gps_lon, gps_alt, burst_id, live_photo_id, takeout_album, album, "
      "folder_name, collection, dev, inode, sidecar_id, is_placeholder, is_package, has_exif, camera_exposure, "
      "user_comment, capture_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, "
      "?38, ?39, ?40)");
  EXPECT_TRUE(st) << st.error();
  // ASSERT_TRUE cannot be used in a function that returns a value, and EXPECT_TRUE does not stop
  // it, so this return keeps the code below from using a statement that was never prepared.
  if (!st) return -1;
  // The numbers must match the column list above. This chain leaves out 11 (phash) and 23 to 25
  // (the GPS values), which are bound after it.
  st->bind(1, row.job_id)
      .bind(2, row.source_id)
      .bind_text(3, row.rel_path)
      .bind_text(4, row.zip_entry)
      .bind(5, row.size)
      .bind(6, row.mtime)
      .bind_opt_text(7, row.blake3)
      .bind_opt_text(8, row.light_key)
      .bind_text(9, row.kind)
      .bind_text(10, row.ext)
      .bind_opt(12, row.width)
      .bind_opt(13, row.height)
      .bind_opt(14, row.orientation)
      .bind_opt(15, row.decode_ok)
      .bind_opt(16, row.ends_with_eoi)
      .bind_opt_text(17, row.embedded_payload)
      .bind_opt_text(18, row.make)
      .bind_opt_text(19, row.model)
      .bind_opt_text(20, row.best_date)
      .bind_opt_text(21, row.date_source)
      .bind_opt_text(22, row.exif_dto)
      .bind_opt_text(26, row.burst_id)
      .bind_opt_text(27, row.live_photo_id)
      .bind_opt_text(28, row.takeout_album)
      .bind_opt_text(29, row.album)
      .bind_opt_text(30, row.folder_name)
      .bind_opt_text(31, row.collection)
      .bind_opt(32, row.dev)
      .bind_opt(33, row.inode)
      .bind_opt(34, row.sidecar_id)
      .bind(35, row.is_placeholder)
      .bind(36, row.is_package)
      .bind_opt(37, row.has_exif)
      .bind_opt(38, row.camera_exposure)
      .bind_opt_text(39, row.user_comment)
      .bind_opt_text(40, row.capture_id);
  // The hash is raw bytes held in a std::string, so it is bound as a blob and not as text.
  if (row.phash)
    st->bind_blob(11, *row.phash);
  else
    st->bind_null(11);
  bind_opt_real(*st, 23, row.gps_lat);
  bind_opt_real(*st, 24, row.gps_lon);
  bind_opt_real(*st, 25, row.gps_alt);
  auto r = st->run();
  EXPECT_TRUE(r) << r.error();
  // This is the id of the latest insert on this connection, so it has to be read before another
  // row is added.
  return db.last_insert_rowid();
}

std::int64_t add_sidecar(db::JobDatabase& db, const SidecarRow& row) {
  auto st = db.prepare(
      "INSERT INTO sidecars(job_id, file_id, album_dir, json_name, title, description, geo_lat, geo_lon, geo_alt) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  st->bind(1, row.job_id)
      .bind(2, row.file_id)
      .bind_text(3, row.album_dir)
      .bind_text(4, row.json_name)
      .bind_opt_text(5, row.title)
      .bind_opt_text(6, row.description);
  // Placeholders 7 to 9 finish the set; each of the three coordinates may be NULL on its own.
  bind_opt_real(*st, 7, row.geo_lat);
  bind_opt_real(*st, 8, row.geo_lon);
  bind_opt_real(*st, 9, row.geo_alt);
  auto r = st->run();
  EXPECT_TRUE(r) << r.error();
  return db.last_insert_rowid();
}

void add_ledger(db::JobDatabase& db, std::int64_t job_id, std::int64_t file_id, const std::string& outcome,
                std::optional<std::int64_t> target_file_id) {
  auto st = db.prepare("INSERT INTO ledger(job_id, file_id, outcome, target_file_id) VALUES(?1, ?2, ?3, ?4)");
  ASSERT_TRUE(st) << st.error();
  auto r = st->bind(1, job_id).bind(2, file_id).bind_text(3, outcome).bind_opt(4, target_file_id).run();
  ASSERT_TRUE(r) << r.error();
}

}  // namespace pm::test
