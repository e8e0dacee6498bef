/*
 * Tests reading manifests from the smallest piece up: CSV records, path escapes, then whole
 * libraries checked against the files on disk, and last the database side. The library table
 * writes the same set of files for each case, adds that case's manifests, and compares either the
 * full outcome or the exact error text. The last two tests store runs in the database and ask
 * whether a job's copies count as verified; that answer comes from per-copy rows, not from the
 * stored runs.
 */
#include "core/manifest/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <variant>

#include <fmt/core.h>

#include "core/hash/hash.hpp"
#include "core/manifest/read.hpp"
#include "tests/core/manifest/manifest_helpers.hpp"
#include "tests/support/temp.hpp"

namespace pm::manifest {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;

std::string b3(const std::string& s) { return hash::blake3_hex(s); }
std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CsvRecords, FollowTheQuotingRules) {
  using Records = std::vector<std::vector<std::string>>;
  // Quotes may open in the middle of a field: ab"c,d"ef is the single field abc,def, because the
  // comma falls inside them. An empty line gives a record with one empty field, whereas an empty
  // file gives no record.
  const struct {
    const char* name;
    std::string text;
    Records records;
    std::string error;
  } cases[] = {
      {"plain", "a,b\nc\n", {{"a", "b"}, {"c"}}, ""},
      {"quoted comma", "a,\"b,c\"\n", {{"a", "b,c"}}, ""},
      {"doubled quote", "\"x\"\"y\"\n", {{"x\"y"}}, ""},
      {"CR LF ends a record", "a\r\nb\n", {{"a"}, {"b"}}, ""},
      {"a lone CR is a character", "a\rb\n", {{"a\rb"}}, ""},
      {"a quoted line feed spans lines", "\"a\nb\",c\nd\n", {{"a\nb", "c"}, {"d"}}, ""},
      {"quotes in the middle of a field", "ab\"c,d\"ef\n", {{"abc,def"}}, ""},
      {"no final line feed", "a,b", {{"a", "b"}}, ""},
      {"an empty line is one empty field", "\n", {{""}}, ""},
      {"empty file", "", {}, ""},
      {"unterminated quotes", "a,\"open\nstill\n", {}, "unterminated quoted CSV field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir dir;
    auto reader = LineReader::open(dir.write("m.csv", c.text));
    ASSERT_TRUE(reader) << reader.error();
    Records got;
    std::string error;
    for (;;) {
      // The result has three states: a failure, an empty optional at the end of the file, or a
      // record. The failure has to be tested first, since the optional can be looked at just on
      // success.
      auto r = read_csv_record(*reader);
      if (!r) {
        error = r.error();
        break;
      }
      if (!*r) break;
      got.push_back(std::move(**r));
    }
    EXPECT_EQ(error, c.error);
    // Records read before a failure are not compared, so a failing case pins down the error text
    // alone.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.records);
    }
  }
}

// Decoding is one pass and its output is not read again: %250A becomes %0A. Replacing %25 first
// and %0A afterwards would turn it into a line feed. The hex letter may be in either case, and
// other escapes such as %20 stay as they are.
TEST(ManifestPaths, DecodeOnlyTheirThreeEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"50%25 off.jpg", "50% off.jpg"}, {"a%0Ab%0ac", "a\nb\nc"}, {"a%0Db%0dc", "a\rb\rc"},
      {"%2525", "%25"},                 {"%20%41", "%20%41"},     {"%250A", "%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_manifest_path(c.in), c.out);
  }
}

// Each listed path ends in one place, so `listed` is `ok` plus the sizes of the three lists.
// `bytes` adds up the files that passed: in the problems case a.jpg gives 2, and the mismatched
// b.jpg gives nothing.
struct Expect {
  std::string manifest;
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> mismatched, unreadable;
  std::uint64_t listed = 0, ok = 0, bytes = 0;
};

TEST(VerifyLibrary, ChecksWhatTheManifestsList) {
  // The contents are 2, 3 and 8 bytes long, so the byte total helps to tell which files were read.
  // The manifest.csv case expects 2 + 2 + 3 + 8 = 15, with a.jpg counted once although two rows
  // name it.
  const std::string aa = "aa", bbb = "bbb", enr = "enriched";
  const std::string both = "manifest-blake3.txt + manifest-sha256.txt";
  const std::string csv_header = "source_label,source_path,rel_path,zip_entry,size,mtime,blake3,outcome,reason,"
                                 "library_path,duplicate_of,library_blake3,restore_head,metadata,sidecar\n";
  // These are the names on disk after decoding. "t .jpg " ends in a blank, so it is found only if
  // the manifest reader keeps trailing blanks.
  const std::map<std::string, std::string> files = {
      {"a.jpg", aa}, {"b.jpg", bbb}, {"50% off.jpg", aa}, {"a\nb.jpg", bbb}, {"t .jpg ", aa}, {"e.jpg", enr},
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> manifests;
    std::variant<Expect, std::string> want;  // the outcome or the failure ("{lib}" for the library)
  } cases[] = {
      {"both digest manifests, a path only in the SHA-256 one",
       {{"manifest-blake3.txt", b3(aa) + "  a.jpg\n"},
        {"manifest-sha256.txt", sha256_hex(aa) + "  a.jpg\n" + sha256_hex(bbb) + "  b.jpg\n"}},
       Expect{both, {}, {}, {}, 2, 2, 5}},
      {"a path listed twice takes the later digest",
       {{"manifest-blake3.txt", b3(bbb) + "  a.jpg\n" + b3(aa) + "  a.jpg\n"}},
       Expect{"manifest-blake3.txt", {}, {}, {}, 1, 1, 2}},
      {"upper-case digests",
       {{"manifest-blake3.txt", upper(b3(aa)) + "  a.jpg\n"}, {"manifest-sha256.txt", upper(sha256_hex(aa)) + "  a.jpg\n"}},
       Expect{both, {}, {}, {}, 1, 1, 2}},
      {"encoded percent and line feeds",
       {{"manifest-blake3.txt", b3(aa) + "  50%25 off.jpg\n" + b3(bbb) + "  a%0Ab.jpg\n"},
        {"manifest-sha256.txt", sha256_hex(bbb) + "  a%0ab.jpg\n"}},
       Expect{both, {}, {}, {}, 2, 2, 5}},
      {"CR LF, blank lines, a tab and trailing blanks kept",
       {{"manifest-sha256.txt", "\r\n  \n" + sha256_hex(aa) + "\t \tt .jpg \r\n"}},
       Expect{"manifest-sha256.txt", {}, {}, {}, 1, 1, 2}},
      {"a line without a blank fails with its number",
       {{"manifest-blake3.txt", "\n" + b3(aa) + "  a.jpg\n" + b3(aa) + "\n"}},
       "{lib}/manifest-blake3.txt line 3: expected '<hash>  <path>'"},
      {"a line that is not UTF-8", {{"manifest-blake3.txt", b3(aa) + "  \xff.jpg\n"}},
       "{lib}/manifest-blake3.txt line 1: not valid UTF-8"},
      {"problems are collected and reading goes on",
       {{"manifest-blake3.txt", b3(aa) + "  a.jpg\n" + b3(aa) + "  b.jpg\n" + b3(aa) + "  gone.jpg\n" + b3(aa) +
                                    "  dir\n" + b3(aa) + "  link.jpg\n" + b3(aa) + "  ../a.jpg\n"},
        {"manifest-sha256.txt", sha256_hex(aa) + "  b.jpg\n"}},
       Expect{both,
              {"gone.jpg"},
              {{"b.jpg", fmt::format("BLAKE3 {} != {}, SHA-256 {} != {}", b3(bbb), b3(aa), sha256_hex(bbb),
                                     sha256_hex(aa))}},
              {{"../a.jpg", "unsafe path in manifest"}, {"dir", "not a regular file"}, {"link.jpg", "not a regular file"}},
              6,
              1,
              2}},
      {"an empty library", {{"manifest-blake3.txt", ""}, {"manifest-sha256.txt", ""}}, Expect{both, {}, {}, {}, 0, 0, 0}},
      {"a folder named like a digest manifest does not count",
       {{"manifest-blake3.txt/", ""}, {"manifest-sha256.txt", sha256_hex(aa) + "  a.jpg\n"}},
       Expect{"manifest-sha256.txt", {}, {}, {}, 1, 1, 2}},
      {"manifest.csv alone",
       {{"manifest.csv",
         csv_header +
             // unreadable and non-media sources list nothing
             "S,/s,x.jpg,,3,0,,unreadable,why,,,,,,\n"
             "S,/s,y.jpg,,3,0," + b3(aa) + ",skipped,,,,,,,\n"
             // a kept file in upper case, its duplicate naming it again
             "S,/s,a.jpg,,2,-5," + upper(b3(aa)) + ",kept,,a.jpg,,,,,\n"
             "S,/s,a2.jpg,,2,+7," + b3(aa) + ",duplicate_of,,a.jpg,S/a.jpg,,,,\n"
             // paths are taken as they stand
             "S,/s,p.jpg,,2,0," + b3(aa) + ",kept,,50% off.jpg,,,,,\n"
             "\n"
             "S,\"/s,\"\"q\"\"\",n.jpg,,3,0," + b3(bbb) + ",kept,,\"a\nb.jpg\",,,,,\n"
             // an enriched copy is checked against its own digest
             "S,/s,e.jpg,,3,0," + b3("source") + ",kept,,e.jpg,," + b3(enr) + ",,exif:date,\n"}},
       Expect{"manifest.csv", {}, {}, {}, 4, 4, 2 + 2 + 3 + 8}},
      {"manifest.csv with reordered and unknown columns",
       {{"manifest.csv", "library_path,extra,blake3,outcome,zip_entry,rel_path,source_label\na.jpg,?," + b3(aa) +
                             ",kept,,a.jpg,S\n"}},
       Expect{"manifest.csv", {}, {}, {}, 1, 1, 2}},
      {"manifest.csv without library_path", {{"manifest.csv", "source_label,rel_path,zip_entry,blake3,outcome\n"}},
       "{lib}/manifest.csv has no 'library_path' column"},
      {"the first missing column is named",
       {{"manifest.csv", "source_label,blake3,outcome\n"}},
       "{lib}/manifest.csv has no 'rel_path' column"},
      {"an empty manifest.csv", {{"manifest.csv", ""}}, "{lib}/manifest.csv is empty"},
      {"a bad number names its record",
       {{"manifest.csv", csv_header + "S,/s,\"a\nb\",,2,0,,kept,,,,,,,\nS,/s,c,,--2,0,,kept,,,,,,,\n"}},
       "{lib}/manifest.csv line 3: bad number '--2'"},
      {"a number beyond 64 bits",
       {{"manifest.csv", csv_header + "S,/s,c,,2,9223372036854775808,,kept,,,,,,,\n"}},
       "{lib}/manifest.csv line 2: bad number '9223372036854775808'"},
      {"unterminated quotes", {{"manifest.csv", csv_header + "S,\"/s\n"}}, "unterminated quoted CSV field"},
      {"no manifest at all", {}, "No such file or directory (os error 2)"},
      {"a pipe in place of manifest.csv", {{"manifest.csv|", ""}}, "{lib}/manifest.csv: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir dir;
    // The library sits one level down so that "../a.jpg" stays inside the temporary folder. No
    // such file exists there, so listing it as unreadable and not as missing shows that the path
    // is refused before any lookup.
    const fs::path lib = dir.path() / "lib";
    for (const auto& [name, bytes] : files) dir.write("lib/" + name, bytes);
    fs::create_directory(lib / "dir");
    // The link leads to a file with the very digest the manifest gives for it, so it would pass if
    // links were followed.
    fs::create_symlink(lib / "a.jpg", lib / "link.jpg");
    for (const auto& [name, text] : c.manifests) {
      // The last character of a manifest's name picks what is created: '/' a folder, '|' a named
      // pipe, anything else a file with the text. The mark is cut off before the name is used.
      if (name.ends_with('/'))
        fs::create_directory(lib / name.substr(0, name.size() - 1));
      else if (name.ends_with('|'))
        ASSERT_EQ(::mkfifo((lib / name.substr(0, name.size() - 1)).c_str(), 0600), 0);
      else
        dir.write("lib/" + name, text);
    }
    auto got = verify_library(lib);
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got);
      std::string want = *error;
      // The library path differs on each run, so the five characters of "{lib}" are replaced here.
      // Errors that carry no path are compared as written.
      if (want.starts_with("{lib}")) want = lib.native() + want.substr(5);
      EXPECT_EQ(got.error(), want);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    const auto& want = std::get<Expect>(c.want);
    EXPECT_EQ(got->manifest, want.manifest);
    EXPECT_EQ(got->missing, want.missing);
    EXPECT_EQ(got->mismatched, want.mismatched);
    // The lists come back in path order and not in the order of the manifest: "../a.jpg" is listed
    // last there but stands first here.
    EXPECT_EQ(got->unreadable, want.unreadable);
    EXPECT_EQ(got->listed, want.listed);
    EXPECT_EQ(got->ok, want.ok);
    EXPECT_EQ(got->bytes, want.bytes);
  }
}

class VerifyRecords : public test::LibraryTest {};
// A test class cannot be instantiated until TestBody is defined, so this empty one lets a table
// case build a fixture of its own.
struct VerifyScene final : VerifyRecords {
  void TestBody() override {}
};

TEST_F(VerifyRecords, RunsAreInsertedWithTheirCounts) {
  VerifyOutcome outcome;
  outcome.manifest = "manifest.csv";
  outcome.missing = {"a", "b"};
  outcome.mismatched = {{"c", "d"}};
  outcome.listed = 9;
  outcome.ok = 6;
  outcome.bytes = 1234;
  auto first = record_verify_run(db_, 1, lib_, outcome);
  ASSERT_TRUE(first) << first.error();
  // A second run of the same library adds a row and does not replace the first, even when its
  // outcome is empty.
  auto second = record_verify_run(db_, 1, lib_, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(second->id, first->id);
  // The time is taken from the clock, so there is just a lower bound here; the exact value is
  // compared with the stored row below.
  EXPECT_GT(first->at, 1'700'000'000);

  auto st = db_.prepare(
      "SELECT job_id, library, manifest, listed, ok, bytes, missing, mismatched, unreadable, at FROM verify_runs "
      "WHERE id=?1");
  ASSERT_TRUE(st) << st.error();
  st->bind(1, first->id);
  // The row is folded into one string so that a single comparison covers all ten columns. The
  // three lists are stored as counts, here 2, 1 and 0.
  auto row = st->query_one([](db::Statement& s) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {}", s.int64(0), s.text(1), s.text(2), s.int64(3), s.int64(4),
                       s.int64(5), s.int64(6), s.int64(7), s.int64(8), s.int64(9));
  });
  // `row` itself is false when the query failed and *row is false when nothing matched, so the
  // message tells these apart.
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error());
  EXPECT_EQ(**row, fmt::format("1 {} manifest.csv 9 6 1234 2 1 0 {}", lib_.native(), first->at));
}

// A copy without a library_verified row counts as not passed, just like one with ok = 0. A job
// with no copies is not verified either, although "every copy passed" would hold for an empty set.
TEST_F(VerifyRecords, CountsAskEveryCopyToHavePassed) {
  const struct {
    const char* name;
    std::string sql;  // after two copies, files 1 and 2
    bool verified;
  } cases[] = {
      {"no copies at all", "DELETE FROM library_files", false},
      {"both passed", "INSERT INTO library_verified(file_id, job_id, ok) VALUES (1,1,1),(2,1,1)", true},
      {"one never read back", "INSERT INTO library_verified(file_id, job_id, ok) VALUES (1,1,1)", false},
      {"one failed", "INSERT INTO library_verified(file_id, job_id, ok) VALUES (1,1,1),(2,1,0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new database, so the two files get ids 1 and 2 again, which the SQL in the
    // table relies on. The framework does not run SetUp for an object made by hand, hence the
    // explicit call.
    VerifyScene t;
    t.SetUp();
    // Declaring the name as a std::string turns the literals into strings, which the + below
    // needs.
    for (const std::string name : {"x", "y"}) {
      const auto id = t.add_source_file(name + ".jpg", b3(name), "kept");
      t.add_copy(id, name + ".jpg", name);
    }
    t.exec(c.sql);
    auto v = verify_counts(t.db_, 1);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, c.verified);
  }
}

}  // namespace
}  // namespace pm::manifest
