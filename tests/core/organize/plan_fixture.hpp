// A job database with kept files for the library plan's tests: files of one
// source labelled "Phone", assets, library copies, renames, and the stored
// plan read back as text lines a failing test prints readably.
#pragma once
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/organize/plan_store.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

// Rows name only the columns they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::organize::test {

class PlanFixture : public pm::test::JobDatabaseTest {
 protected:
  void SetUp() override {
    JobDatabaseTest::SetUp();
    pm::test::add_source(db_, 1, 1, "/media/Phone");
  }

  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }

  // Empties the job, so a table of cases shares one database; file ids
  // start again at 1.
  void reset() {
    for (const char* t : {"ledger", "library_files", "apply_set_aside", "files", "assets", "organize_files",
                          "organize_events", "organize_albums", "organize_runs", "organize_renames", "settings",
                          "analysis_runs", "date_effective"})
      exec(fmt::format("DELETE FROM {}", t));
  }

  // A kept file of job 1 named by its path; no content identity, so the
  // effective dates leave its own best date to the plan.
  std::int64_t kept(pm::test::FileRow row) {
    const auto id = pm::test::add_file(db_, row);
    pm::test::add_ledger(db_, row.job_id, id, "kept");
    return id;
  }
  std::int64_t kept(const std::string& path, std::optional<std::string> date, pm::test::FileRow row = {}) {
    row.rel_path = path;
    row.best_date = std::move(date);
    return kept(row);
  }

  // Makes `files` one asset with `primary` (which need not be kept).
  std::int64_t asset(std::int64_t primary, const std::vector<std::int64_t>& files) {
    exec(fmt::format("INSERT INTO assets(job_id, kind, primary_file_id, rule, members) VALUES(1, 'photo', {}, 'test', {})",
                     primary, files.size()));
    const std::int64_t id = db_.last_insert_rowid();
    for (const auto f : files) exec(fmt::format("UPDATE files SET asset_id={} WHERE id={}", id, f));
    return id;
  }

  void in_library(std::int64_t file, const std::string& dest) {
    auto st = db_.prepare("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES(?1, 1, ?2, 'b', 0)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, file).bind_text(2, dest);
    ASSERT_TRUE(st->run());
  }

  void rename(const std::string& key, const std::string& name) {
    auto st = db_.prepare("INSERT OR REPLACE INTO organize_renames(job_id, key, name) VALUES(1, ?1, ?2)");
    ASSERT_TRUE(st) << st.error();
    st->bind_text(1, key).bind_text(2, name);
    ASSERT_TRUE(st->run());
  }

  // Every row of `sql`, columns joined by "|", NULL as "-".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i)
        line += (i ? "|" : "") + (r.is_null(i) ? std::string("-") : std::string(r.text(i)));
      out.push_back(line);
    }));
    return out;
  }

  // Each planned file as "source path > dest|kind|event key".
  std::vector<std::string> placed() {
    return rows(
        "SELECT f.rel_path || ' > ' || o.dest, o.kind, e.key FROM organize_files o JOIN files f ON f.id=o.file_id "
        "LEFT JOIN organize_events e ON e.id=o.event_id WHERE o.job_id=1 ORDER BY f.rel_path");
  }
};

// A plan as text, field by field, for comparing two of them.
inline std::vector<std::string> describe(const OrganizePlan& p) {
  std::vector<std::string> out{fmt::format("layout {} files {}", p.layout, p.files)};
  for (const auto& e : p.events)
    out.push_back(fmt::format("event {}|{}|{}|{}|{}|{}|{}|[{}]|{}|{}|{}", e.key, e.name, e.folder.value_or("-"),
                              e.start, e.end, e.files, e.assets, fmt::join(e.samples, ","), e.source,
                              e.place.value_or("-"), e.renamed));
  for (const auto& [label, list] : {std::pair{"month", &p.months}, std::pair{"collection", &p.collections},
                                    std::pair{"undated", &p.undated}})
    for (const auto& f : *list) out.push_back(fmt::format("{} {}|{}", label, f.folder, f.files));
  for (const auto& a : p.albums) out.push_back(fmt::format("album {}|{}|{}", a.name, a.kind, a.files));
  return out;
}

}  // namespace pm::organize::test
