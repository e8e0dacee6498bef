// XMP sidecars beside unchanged library copies, and the rows that say what
// was done for each file.
#include "core/apply/sidecars.hpp"

#include <gtest/gtest.h>

#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::apply {
namespace {

std::string read(const std::filesystem::path& path) { return io::read_regular_file(path.c_str()).value_or("<none>"); }

class Sidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    test::add_source(db_, 1, 1, (dir_ / "a").string());
    auto made = library_writable_roots(dir_ / "lib");
    ASSERT_TRUE(made) << made.error();
    roots_ = std::move(*made);
    lib_ = roots_.roots.at(0);
  }
  // A copied file at `dest`; `values` gives it a date to write.
  std::int64_t copy(const std::string& dest, const std::string& ext, bool values = true, bool changed = false) {
    test::FileRow row;
    row.rel_path = "src/" + std::to_string(++n_) + "." + ext;
    row.ext = ext;
    row.blake3 = std::string(64, 'a');
    const auto id = test::add_file(db_, row);
    EXPECT_TRUE(db::insert_library_file(db_, 1, id, dest, changed ? std::string(64, 'b') : *row.blake3, 5));
    if (values) inputs_.effective[id].date = dates::parse_stored_date_time("2019-05-01 10:00:00");
    inputs_.facts[id].ext = ext;
    return id;
  }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& s) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s.handle()); ++i)
        row += (i ? "|" : "") + (s.is_null(i) ? std::string("NULL") : std::string(s.text(i)));
      out.push_back(row);
    });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }
  Result<void> run() { return write_metadata_sidecars(db_, 1, roots_, lib_, inputs_); }

  test::TempDir dir_;
  db::JobDatabase db_;
  WritableRoots roots_;
  std::filesystem::path lib_;
  repair::EnrichmentInputs inputs_;
  int n_ = 0;
};

TEST_F(Sidecars, EdgeCases) {
  const std::string a(64, 'a');
  struct Case {
    const char* name;
    std::function<std::int64_t()> arrange;  // the file to look at
    std::string enriched;                   // its metadata_enriched row, "" for none
    std::string sidecar;                    // its library_extras row, "" for none
  };
  const Case cases[] = {
      {"a HEIC gets a sidecar named after its copy",
       [&] { return copy("2019/2019-05/IMG_0001.HEIC", "heic"); },
       "xmp_sidecar|[\"date\"]|media_bytes_unchanged|" + a + "|" + a + "|NULL|2019/2019-05/IMG_0001.HEIC.xmp",
       "2019/2019-05/IMG_0001.HEIC.xmp|xmp_sidecar"},
      {"a copy in the recovery folder gets none", [&] { return copy("_Recovery/a/IMG_2.HEIC", "heic"); }, "", ""},
      {"a JPEG without a row is left to its copy", [&] { return copy("2019/IMG_3.jpg", "jpg"); }, "", ""},
      {"a JPEG whose copy left its sidecar due is handled",
       [&] {
         const auto id = copy("2019/IMG_4.jpg", "jpg");
         EXPECT_TRUE(db_.exec("INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, "
                              "source_blake3, library_blake3, at) VALUES (" +
                              std::to_string(id) + ", 1, 'xmp_sidecar', '[]', 'x', 'a', 'a', 0)"));
         return id;
       },
       "xmp_sidecar|[\"date\"]|media_bytes_unchanged|" + a + "|" + a + "|NULL|2019/IMG_4.jpg.xmp",
       "2019/IMG_4.jpg.xmp|xmp_sidecar"},
      {"a name another copy holds is recorded as taken, nothing written",
       [&] {
         copy("2019/IMG_5.HEIC.xmp", "xmp", false);
         return copy("2019/IMG_5.HEIC", "heic");
       },
       "none|[]|sidecar_name_taken|" + a + "|" + a + "|NULL|NULL", ""},
      {"a file whose values fill no field is skipped", [&] { return copy("2019/IMG_6.HEIC", "heic", false); }, "",
       ""},
      {"a copy whose bytes changed is skipped", [&] { return copy("2019/IMG_7.HEIC", "heic", true, true); }, "", ""},
      {"a sidecar of this file from an earlier start is recorded, other bytes there are not overwritten",
       [&] {
         const auto id = copy("2019/IMG_8.HEIC", "heic");
         const auto taken = copy("2019/IMG_9.HEIC", "heic");
         std::filesystem::create_directories(lib_ / "2019");
         dir_.write("lib/2019/IMG_9.HEIC.xmp", "someone else's");
         (void)taken;
         return id;
       },
       "xmp_sidecar|[\"date\"]|media_bytes_unchanged|" + a + "|" + a + "|NULL|2019/IMG_8.HEIC.xmp",
       "2019/IMG_8.HEIC.xmp|xmp_sidecar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = c.arrange();
    ASSERT_TRUE(run());
    const std::string where = " WHERE file_id=" + std::to_string(id);
    const auto enriched = rows("SELECT method, fields, identity, source_blake3, library_blake3, head_path, "
                               "sidecar_path FROM metadata_enriched" + where);
    EXPECT_EQ(enriched.empty() ? "" : enriched.front(), c.enriched);
    const auto extra = rows("SELECT dest_path, kind, blake3, size FROM library_extras" + where);
    if (c.sidecar.empty()) {
      EXPECT_TRUE(extra.empty()) << extra.front();
      continue;
    }
    ASSERT_EQ(extra.size(), 1u);
    const std::string path = c.sidecar.substr(0, c.sidecar.find('|'));
    const std::string bytes = read(lib_ / path);
    EXPECT_NE(bytes.find("<x:xmpmeta"), std::string::npos) << bytes;
    EXPECT_EQ(extra.front(), c.sidecar + "|" + hash::blake3_hex(bytes) + "|" + std::to_string(bytes.size()));
  }
  // The file whose sidecar name held other bytes stays unrecorded, its name untouched.
  EXPECT_EQ(read(lib_ / "2019/IMG_9.HEIC.xmp"), "someone else's");
  EXPECT_EQ(rows("SELECT identity FROM metadata_enriched WHERE sidecar_path IS NULL ORDER BY file_id"),
            (std::vector<std::string>{"sidecar_name_taken", "sidecar_name_taken"}));

  // A second start lists only the files skipped before, and skips them again.
  // Rows written before are marked: a file handled again would rewrite its time.
  ASSERT_TRUE(db_.exec("UPDATE metadata_enriched SET at=-1"));
  const auto before = rows("SELECT * FROM metadata_enriched ORDER BY file_id");
  const auto extras_before = rows("SELECT * FROM library_extras ORDER BY dest_path");
  ASSERT_TRUE(run());
  EXPECT_EQ(rows("SELECT * FROM library_extras ORDER BY dest_path"), extras_before);
  EXPECT_EQ(rows("SELECT * FROM metadata_enriched ORDER BY file_id"), before);
}

TEST_F(Sidecars, AnInterruptedStartIsFinishedWithTheSameBytes) {
  const auto id = copy("2019/IMG_1.HEIC", "heic");
  ASSERT_TRUE(run());
  const auto first = rows("SELECT blake3 FROM library_extras");
  // The rows were lost, the sidecar stayed: the next start records it.
  ASSERT_TRUE(db_.exec("DELETE FROM metadata_enriched; DELETE FROM library_extras"));
  ASSERT_TRUE(run());
  EXPECT_EQ(rows("SELECT blake3 FROM library_extras"), first);
  EXPECT_EQ(rows("SELECT method FROM metadata_enriched WHERE file_id=" + std::to_string(id)),
            std::vector<std::string>{"xmp_sidecar"});
}

TEST_F(Sidecars, ACopyWithoutASourceDigestFailsTheStep) {
  test::FileRow row;
  row.rel_path = "x.heic";
  row.ext = "heic";
  const auto id = test::add_file(db_, row);
  ASSERT_TRUE(db::insert_library_file(db_, 1, id, "2019/x.heic", std::string(64, 'a'), 5));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(std::to_string(id)), std::string::npos) << r.error();
}

}  // namespace
}  // namespace pm::apply
