/*
 * Writes rows straight into the tables of a fresh job database, under the one job kJob. The
 * methods file and effective bind their values, since some of their texts may be null and must
 * then be stored as NULL; the other rows are formatted into SQL for exec or left to the shared
 * helpers. An ASSERT leaves only the method it stands in, so after a failed insert the test is
 * marked failed but runs on with the rows it has.
 */
#include "tests/core/leave_cloud/cloud_job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/file_rows.hpp"

namespace pm::leave_cloud::test {

CloudJob::CloudJob() {
  auto opened = db::open_job_database(dir / "jobs.db");
  // EXPECT and not ASSERT, because ASSERT expands to a return of a void expression, which a
  // constructor may not contain.
  EXPECT_TRUE(opened) << opened.error();
  db = std::move(*opened);
}

void CloudJob::exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql << ": " << db.last_error(); }

void CloudJob::source(std::int64_t id, const char* kind) {
  pm::test::add_source(db, kJob, id, fmt::format("/s{}", id), kind);
}

void CloudJob::file(const File& f) {
  auto st = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext, album, best_date) "
      "VALUES (?1,?2,?3,?4,?5,?6,0,?7,'jpg',?8,?9)");
  ASSERT_TRUE(st);
  st->bind(1, f.id).bind(2, kJob).bind(3, f.source);
  st->bind_text(4, f.rel_path ? std::string(f.rel_path) : fmt::format("f{}.jpg", f.id)).bind_text(5, f.zip_entry);
  st->bind(6, f.size).bind_text(7, f.kind);
  st->bind_opt_text(8, f.album ? std::optional<std::string>(f.album) : std::nullopt);
  st->bind_opt_text(9, f.best_date ? std::optional<std::string>(f.best_date) : std::nullopt);
  ASSERT_TRUE(st->run());
  if (f.outcome) pm::test::add_ledger(db, kJob, f.id, f.outcome, f.target);
  // The copy's path comes from the id alone, so file 3 has lib/3.jpg whatever its rel_path says.
  if (f.copy)
    exec(fmt::format("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES ({0},{1},'lib/{0}.jpg','h',1)",
                     f.id, kJob));
}

void CloudJob::build_done() {
  exec(fmt::format(
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES ({}, '/lib', 'done', 'done', 0, 0)",
      kJob));
}

void CloudJob::effective(const Effective& e) {
  auto st = db.prepare(
      "INSERT INTO date_effective(file_id, job_id, date, precision, fixes, gps_from, caption, title) "
      "VALUES (?1,?2,?3,'second',?4,?5,?6,?7)");
  ASSERT_TRUE(st);
  const auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  st->bind(1, e.file_id).bind(2, kJob).bind_opt_text(3, opt(e.date)).bind_text(4, e.fixes);
  st->bind_opt_text(5, opt(e.gps_from)).bind_opt_text(6, opt(e.caption)).bind_opt_text(7, opt(e.title));
  ASSERT_TRUE(st->run());
}

void CloudJob::verified(std::int64_t file_id) {
  exec(fmt::format("INSERT INTO library_verified(file_id, job_id, ok) VALUES ({}, {}, 1)", file_id, kJob));
}

void CloudJob::group(std::int64_t id, const char* class_word, const std::vector<std::int64_t>& members) {
  // The members are not looked up in files, so a test can name one the job lacks, such as 999.
  exec(fmt::format("INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES ({}, {}, '{}', 0, {}, 0)",
                   id, kJob, class_word, members.size()));
  for (const auto m : members)
    exec(fmt::format("INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES ({}, {}, {}, 0)", id,
                     kJob, m));
}

}  // namespace pm::leave_cloud::test
