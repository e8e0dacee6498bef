#include "tests/support/file_rows.hpp"

#include <gtest/gtest.h>

namespace pm::test {

void add_source(db::JobDatabase& db, std::int64_t job_id, std::int64_t source_id, const std::string& path) {
  auto job = db.prepare("INSERT OR IGNORE INTO jobs(id, name, created_at) VALUES(?1, 'job', 0)");
  ASSERT_TRUE(job) << job.error();
  auto r = job->bind(1, job_id).run();
  ASSERT_TRUE(r) << r.error();
  auto src = db.prepare("INSERT OR IGNORE INTO sources(id, job_id, kind, path) VALUES(?1, ?2, 'folder', ?3)");
  ASSERT_TRUE(src) << src.error();
  auto s = src->bind(1, source_id).bind(2, job_id).bind_text(3, path).run();
  ASSERT_TRUE(s) << s.error();
}

std::int64_t add_file(db::JobDatabase& db, const FileRow& row) {
  auto st = db.prepare(
      "INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, blake3, light_key, kind, ext, "
      "phash, width, height, orientation) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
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
      .bind_opt(14, row.orientation);
  if (row.phash)
    st->bind_blob(11, *row.phash);
  else
    st->bind_null(11);
  auto r = st->run();
  EXPECT_TRUE(r) << r.error();
  return db.last_insert_rowid();
}

}  // namespace pm::test
