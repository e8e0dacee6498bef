// XMP sidecars beside unchanged library copies, and the rows that say what
// was done for each file.
#include "core/apply/sidecars.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/json.hpp"
#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/repair/effective.hpp"
#include "core/repair/jpeg.hpp"
#include "tests/core/apply/copy_phase_helpers.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::apply {
namespace {

// A file that can't be read gives a marker text instead of an error, so a missing sidecar shows up
// as a plain mismatch in the comparison that follows.
std::string read(const std::filesystem::path& path) { return io::read_regular_file(path.c_str()).value_or("<none>"); }

// The XMP segments of a JPEG, each whole.
std::vector<std::string> xmp_segments(const std::string& jpeg) {
  // The view borrows the bytes of the string, and the segment offsets found through it are used to
  // cut the same string.
  const repair::ByteView bytes{reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()};
  std::vector<std::string> out;
  auto scan = repair::walk_jpeg_segments(bytes);
  // A failed walk returns the error as the only element. It can't equal an expected segment, so
  // the caller's comparison fails and prints the reason.
  if (!scan) return {"<" + scan.error() + ">"};
  for (const auto& s : scan->segments)
    if (repair::is_xmp_segment(bytes, s)) out.push_back(jpeg.substr(s.start, s.end - s.start));
  return out;
}

// Runs the sidecar step on its own, without the copy step: database rows stand for the copies and
// the enrichment inputs are filled by hand. Members are destroyed in reverse order, so the
// database and the roots go before the temporary directory they live in.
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
    // The library path is taken from the opened roots, so the step and the tests that read files
    // back use the same one.
    lib_ = roots_.roots.at(0);
  }
  // A copied file at `dest`; `values` gives it a date to write.
  std::int64_t copy(const std::string& dest, const std::string& ext, bool values = true, bool changed = false) {
    // Only rows and inputs are made; no media file is put on disk. A copy therefore holds its name
    // through its library row alone.
    test::FileRow row;
    row.rel_path = "src/" + std::to_string(++n_) + "." + ext;
    row.ext = ext;
    row.blake3 = std::string(64, 'a');
    const auto id = test::add_file(db_, row);
    // The step tells a changed copy by its digests: the source is 64 times 'a', and the library
    // row has the same for an unchanged copy or 64 times 'b' for a changed one.
    EXPECT_TRUE(db::insert_library_file(db_, 1, id, dest, changed ? std::string(64, 'b') : *row.blake3, 5));
    // Without values no entry is made for the file, so there is nothing a sidecar could carry.
    if (values) inputs_.effective[id].date = dates::parse_stored_date_time("2019-05-01 10:00:00");
    inputs_.facts[id].ext = ext;
    return id;
  }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    // The failed expectation is already recorded; returning here avoids stepping a statement that
    // does not exist.
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& s) {
      std::string row;
      // The column count comes from the statement, so SELECT * works as well. Columns are joined
      // with bars and a null is spelled NULL, which keeps it apart from an empty text.
      for (int i = 0; i < sqlite3_column_count(s.handle()); ++i)
        row += (i ? "|" : "") + (s.is_null(i) ? std::string("NULL") : std::string(s.text(i)));
      out.push_back(row);
    });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }
  // Each call is one start of the step over the whole job. Calling it again in a test plays a
  // restart on the same library and rows.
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
    // A function and not a ready id, because the rows must be added just before the case runs.
    // Files of earlier cases stay in the job, so each start also meets those again.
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
         // The file has to exist before its row. That row names a sidecar method but no sidecar
         // path, which marks the work as still due. Its placeholder fields, identity and digests
         // must all be replaced, as the expected row shows.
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
         // The first copy takes the exact name the second one's sidecar would get. It has no
         // values, so it asks for no sidecar itself.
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
         // These bytes lie at the sidecar name of IMG_9, while the case returns the id of IMG_8.
         // IMG_8 must get its sidecar although its neighbour can't, and IMG_9 is looked at after
         // the loop.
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
    // No row and an empty expectation are treated as equal, so a skipped file must leave no row at
    // all, not even one saying none.
    EXPECT_EQ(enriched.empty() ? "" : enriched.front(), c.enriched);
    const auto extra = rows("SELECT dest_path, kind, blake3, size FROM library_extras" + where);
    if (c.sidecar.empty()) {
      EXPECT_TRUE(extra.empty()) << extra.front();
      continue;
    }
    ASSERT_EQ(extra.size(), 1u);
    // The expected text starts with the path: 2019/IMG_4.jpg.xmp|xmp_sidecar gives
    // 2019/IMG_4.jpg.xmp, which is then read from the library.
    const std::string path = c.sidecar.substr(0, c.sidecar.find('|'));
    const std::string bytes = read(lib_ / path);
    EXPECT_NE(bytes.find("<x:xmpmeta"), std::string::npos) << bytes;
    // The recorded digest and size must be those of the bytes on disk, so they are computed here
    // from the file and not written out in the case.
    EXPECT_EQ(extra.front(), c.sidecar + "|" + hash::blake3_hex(bytes) + "|" + std::to_string(bytes.size()));
  }
  // The file whose sidecar name held other bytes stays unrecorded, its name untouched.
  EXPECT_EQ(read(lib_ / "2019/IMG_9.HEIC.xmp"), "someone else's");
  // The two rows belong to IMG_5, whose sidecar name another copy holds, and IMG_9, whose name
  // holds other bytes. Files skipped for lack of values or for changed bytes have no row and so do
  // not appear.
  EXPECT_EQ(rows("SELECT identity FROM metadata_enriched WHERE sidecar_path IS NULL ORDER BY file_id"),
            (std::vector<std::string>{"sidecar_name_taken", "sidecar_name_taken"}));

  // A second start lists only the files skipped before, and skips them again.
  // Rows written before are marked: a file handled again would rewrite its time.
  ASSERT_TRUE(db_.exec("UPDATE metadata_enriched SET at=-1"));
  // All columns are compared, the time included: a row written again would no longer carry -1 even
  // if its other values came out the same.
  const auto before = rows("SELECT * FROM metadata_enriched ORDER BY file_id");
  const auto extras_before = rows("SELECT * FROM library_extras ORDER BY dest_path");
  ASSERT_TRUE(run());
  EXPECT_EQ(rows("SELECT * FROM library_extras ORDER BY dest_path"), extras_before);
  EXPECT_EQ(rows("SELECT * FROM metadata_enriched ORDER BY file_id"), before);
}

TEST_F(Sidecars, ARewrittenJpegGetsBesideItTheTitleItsOwnXmpKeptOut) {
  // The digests differ since these copies were rewritten: a is the source, b the library copy. The
  // head path is named after the source digest and has to survive every update of the row.
  const std::string a(64, 'a'), b(64, 'b');
  const std::string head = "_Recovery/_Metadata/aa/" + a + ".jpghead";
  const struct {
    const char* name;
    const char* title;     // nullptr for none
    // What the copy already carries. The step compares this with the file's values: date and title
    // against a recorded date and timezone leave the title, so a sidecar is due and title is
    // appended. The recorded timezone stays, although the inputs set none.
    const char* recorded;  // the copy's fields
    bool name_taken;
    std::string enriched;  // its row afterwards
    bool sidecar;
  } cases[] = {
      {"its own XMP kept the title out: the title goes beside it", "Trip \"& <more>\"", R"(["date","timezone"])",
       false, "exif|[\"date\",\"timezone\",\"title\"]|scan_data_identical|" + a + "|" + b + "|" + head +
                  "|2019/IMG_0.jpg.xmp",
       true},
      {"its own packet carries the title", "Trip", R"(["date","title"])", false,
       "exif|[\"date\",\"title\"]|scan_data_identical|" + a + "|" + b + "|" + head + "|NULL", false},
      {"no title to add", nullptr, R"(["date"])", false,
       "exif|[\"date\"]|scan_data_identical|" + a + "|" + b + "|" + head + "|NULL", false},
      {"the sidecar's name is another copy's: the row names its head still", "Trip", R"(["date"])", true,
       "exif|[\"date\"]|scan_data_identical|" + a + "|" + b + "|" + head + "|NULL", false},
  };
  // All files are added before the first start, so both starts see the four cases together and the
  // ids are needed later to find their rows.
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string dest = "2019/IMG_" + std::to_string(i) + ".jpg";
    // Puts another copy at the sidecar's name first. The row must then stay as it was, without
    // title in its fields, because the title was not written anywhere.
    if (c.name_taken) copy(dest + ".xmp", "xmp", false);
    const auto id = copy(dest, "jpg", true, /*changed=*/true);
    // Set only where a case has one; the date alone is already recorded in every case and calls
    // for no sidecar.
    if (c.title) inputs_.effective[id].title = c.title;
    // Plays the row the copy step leaves after writing EXIF: it names the method, the fields, both
    // digests and the head, but no sidecar path yet.
    ASSERT_TRUE(db_.exec("INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, "
                         "library_blake3, head_path, at) VALUES (" +
                         std::to_string(id) + ", 1, 'exif', '" + c.recorded + "', 'scan_data_identical', '" + a +
                         "', '" + b + "', '" + head + "', 0)"));
    ids.push_back(id);
  }
  // The second start must change nothing. For the first case the title is by then among the
  // fields; for the last one the name is still taken.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ASSERT_TRUE(run());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string where = " WHERE file_id=" + std::to_string(ids[i]);
      EXPECT_EQ(rows("SELECT method, fields, identity, source_blake3, library_blake3, head_path, sidecar_path "
                     "FROM metadata_enriched" + where),
                std::vector<std::string>{c.enriched});
      const auto extra = rows("SELECT dest_path, blake3, size FROM library_extras" + where);
      if (!c.sidecar) {
        EXPECT_TRUE(extra.empty()) << extra.front();
        continue;
      }
      const std::string path = "2019/IMG_" + std::to_string(i) + ".jpg.xmp";
      const std::string bytes = read(lib_ / path);
      // The sidecar holds the packet for all the file's values, the date too, and not just the
      // title that was missing from the copy.
      EXPECT_EQ(bytes, repair::build_xmp_packet(repair::enrichment_values_for_file(inputs_, ids[i])->xmp));
      EXPECT_NE(bytes.find("<dc:title>"), std::string::npos) << bytes;
      EXPECT_EQ(extra, std::vector<std::string>{path + "|" + hash::blake3_hex(bytes) + "|" +
                                                std::to_string(bytes.size())});
    }
    // Rows written at the first start are marked: the second must leave them.
    if (start == 1) {
      EXPECT_EQ(rows("SELECT DISTINCT at FROM metadata_enriched"), std::vector<std::string>{"-1"});
    }
    // Must come after the checks of the first start, so that the second one begins with every row
    // marked.
    ASSERT_TRUE(db_.exec("UPDATE metadata_enriched SET at=-1"));
  }
}

TEST_F(Sidecars, AnInterruptedStartIsFinishedWithTheSameBytes) {
  const auto id = copy("2019/IMG_1.HEIC", "heic");
  ASSERT_TRUE(run());
  // Keeps the digest of the first sidecar to compare with the one recorded after the restart.
  const auto first = rows("SELECT blake3 FROM library_extras");
  // The rows were lost, the sidecar stayed: the next start records it.
  ASSERT_TRUE(db_.exec("DELETE FROM metadata_enriched; DELETE FROM library_extras"));
  ASSERT_TRUE(run());
  // The same digest shows that the packet depends on the values alone. If it held the time of
  // writing, for example, the file left behind would look like other bytes and its name would
  // count as taken.
  EXPECT_EQ(rows("SELECT blake3 FROM library_extras"), first);
  EXPECT_EQ(rows("SELECT method FROM metadata_enriched WHERE file_id=" + std::to_string(id)),
            std::vector<std::string>{"xmp_sidecar"});
}

TEST_F(Sidecars, ACopyWithoutASourceDigestFailsTheStep) {
  // The source digest is left unset while the library row has one. The step can't tell whether
  // such a copy is unchanged, so it has to fail as a whole and name the file's id.
  test::FileRow row;
  row.rel_path = "x.heic";
  row.ext = "heic";
  const auto id = test::add_file(db_, row);
  ASSERT_TRUE(db::insert_library_file(db_, 1, id, "2019/x.heic", std::string(64, 'a'), 5));
  auto r = run();
  // Stops here on success, since there is then no error text to look into.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(std::to_string(id)), std::string::npos) << r.error();
}

// The whole way of a Takeout title: from the export's JSON through the
// effective values and the copy into the sidecar beside a JPEG that carries
// XMP of its own, read back by exiftool.
TEST(SidecarsOfABuild, ATakeoutTitleOfAJpegWithItsOwnXmpEndsBesideItsCopy) {
  // The tags are read back by a separate program, so the test is skipped where that is not
  // installed.
  if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool missing";
  pm::test::TempDir dir;
  test_world::World w(dir.path());
  // This packet has a creator but no title. Since the copy's own XMP is kept as it is, the title
  // has no place in the copy and must go into the sidecar.
  const std::string own_xmp = pm::test::jpeg_segment(
      0xE1, std::string(repair::kXmpSignature) +
                "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq>"
                "<rdf:li>Ann</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>");
  // The JPEG carries an EXIF block with a camera make as well as the XMP segment, so the copy step
  // has EXIF to write the date into.
  const std::string jpeg =
      pm::test::jpeg_with(pm::test::TiffBuilder().ascii(pm::test::Ifd::tiff, 0x010F, "Canon").build(), own_xmp);
  test_world::Added how;
  how.date = "2019-07-04 18:30:05";
  const auto id = w.add("Takeout/IMG_0001.jpg", jpeg, how);
  // The export's JSON exists only as a file row and a sidecar row; the title reaches the values
  // through those.
  pm::test::FileRow json;
  json.rel_path = "Takeout/IMG_0001.jpg.json";
  json.kind = "sidecar";
  json.ext = "json";
  pm::test::SidecarRow sidecar;
  sidecar.file_id = pm::test::add_file(w.db, json);
  sidecar.json_name = "IMG_0001.jpg.json";
  sidecar.title = "Grand Canyon & \"us\"";
  const auto sidecar_id = pm::test::add_sidecar(w.db, sidecar);
  // Links the photo to its JSON. This has to come before the effective values are built, or the
  // title would not be found for this photo.
  ASSERT_TRUE(w.db.exec("UPDATE files SET date_source='exif_original', sidecar_id=" + std::to_string(sidecar_id) +
                        " WHERE id=" + std::to_string(id)));
  ASSERT_TRUE(repair::build_effective_dates(w.db, 1));
  // Loaded after the effective dates are built and handed over before the copy runs, so the copy
  // and the sidecar step work from the same values.
  auto inputs = repair::load_enrichment_inputs(w.db, 1);
  ASSERT_TRUE(inputs) << inputs.error();
  w.inputs = std::move(*inputs);
  w.freeze_sources();

  auto errors = w.run();
  ASSERT_TRUE(errors) << errors.error();
  // A successful result can still hold a list of errors, so the list is checked as well.
  EXPECT_TRUE(errors->empty()) << ::testing::PrintToString(*errors);
  // Runs after the copy, because it completes the row in which the copy recorded what it wrote.
  ASSERT_TRUE(write_metadata_sidecars(w.db, 1, w.roots, w.lib(), w.inputs));

  const std::filesystem::path copy = w.lib() / "2021/07/IMG_0001.jpg";
  const std::filesystem::path beside = w.lib() / "2021/07/IMG_0001.jpg.xmp";
  // The copy's EXIF took the date; its own XMP is there byte for byte and alone.
  EXPECT_NE(read(copy), jpeg);
  // Comparing the whole list proves two things at once: the original segment is unchanged, and no
  // second XMP segment was added.
  EXPECT_EQ(xmp_segments(read(copy)), std::vector<std::string>{own_xmp});
  // In SQL a null makes the whole joined text null, so a missing sidecar path would fail here. The
  // last 1 says that a head path is recorded.
  EXPECT_EQ(w.column("SELECT method || '|' || fields || '|' || sidecar_path || '|' || (head_path IS NOT NULL) "
                     "FROM metadata_enriched"),
            std::vector<std::string>{R"(exif|["date","title"]|2021/07/IMG_0001.jpg.xmp|1)"});
  EXPECT_EQ(w.column("SELECT kind || '|' || blake3 FROM library_extras WHERE dest_path='2021/07/IMG_0001.jpg.xmp'"),
            std::vector<std::string>{"xmp_sidecar|" + hash::blake3_hex(read(beside))});

  const std::filesystem::path tags = dir / "tags.json";
  // The order of the two paths matters: the tool writes one array element for each file in that
  // order, the copy first and the sidecar second. The group option puts the group in front of each
  // key, which tells an EXIF date from an XMP one.
  ASSERT_EQ(std::system(("exiftool -j -G1 -charset exif=utf8 '" + copy.string() + "' '" + beside.string() + "' > '" +
                         tags.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  auto doc = parse_json(read(tags));
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 2) << read(tags);
  const Json& in_copy = (*doc)[0];
  const Json& in_sidecar = (*doc)[1];
  // A missing key reads as empty text, so it fails as a mismatch. The date is expected in both
  // files, the creator in the copy and the title in the sidecar alone.
  EXPECT_EQ(in_copy.value("ExifIFD:DateTimeOriginal", ""), "2019:07:04 18:30:05") << dump_json(in_copy);
  EXPECT_EQ(in_copy.value("XMP-dc:Creator", ""), "Ann") << dump_json(in_copy);
  EXPECT_FALSE(in_copy.contains("XMP-dc:Title")) << dump_json(in_copy);
  // The ampersand and quotes must come back unchanged after being written into XML, which shows
  // that they were escaped properly.
  EXPECT_EQ(in_sidecar.value("XMP-dc:Title", ""), "Grand Canyon & \"us\"") << dump_json(in_sidecar);
  EXPECT_EQ(in_sidecar.value("XMP-exif:DateTimeOriginal", ""), "2019:07:04 18:30:05") << dump_json(in_sidecar);
}

}  // namespace
}  // namespace pm::apply
