/*
 * Exercises the writing of a library's four manifest files against real folders and a ledger
 * database, from path and CSV escaping up to recovery after a partial write. A shared fixture
 * fills the ledger and the library with a few tiny files and remembers their bytes, so expected
 * digests can be computed apart from the writer. Tests then call the writer, the completer or the
 * verifier and compare files byte for byte. Tables of failure cases build a new fixture object per
 * case, because a library that already holds manifests is refused.
 */
#include "core/manifest/write.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include "core/base/sys.hpp"
#include "core/hash/hash.hpp"
#include "core/manifest/verify.hpp"
#include "tests/core/manifest/manifest_helpers.hpp"

namespace pm::manifest {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;

// The percent sign itself must be encoded, or a file really named x%0A.jpg would read back as a
// name with a line feed. With the rule, x%0A.jpg becomes x%250A.jpg and the two names stay
// distinct. Tabs and trailing blanks pass through unchanged.
TEST(ManifestText, PathsAreEncodedInOrder) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "2019/a b.jpg", "2019/a b.jpg"},
      {"percent", "2019/50% off.jpg", "2019/50%25 off.jpg"},
      {"an encoded-looking name is encoded again", "x%0A.jpg", "x%250A.jpg"},
      {"line feed", "a\nb", "a%0Ab"},
      {"carriage return then line feed", "a\r\nb", "a%0D%0Ab"},
      {"tab and blanks stay", "a\t b ", "a\t b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_manifest_path(c.in), c.out);
  }
}

// A comma, double quote, line feed or carriage return puts the field in quotes, and inner quotes
// are doubled. Line breaks are kept raw, so one record can span several text lines. The closing
// line feed is written even when there are no fields.
TEST(ManifestText, CsvFieldsAreQuotedOnlyWhenNeeded) {
  const struct {
    const char* name;
    std::vector<std::string> fields;
    std::string line;
  } cases[] = {
      {"plain and empty", {"a", "", "c"}, "a,,c\n"},
      {"comma", {"a,b", "c"}, "\"a,b\",c\n"},
      {"double quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {"line feed kept inside quotes", {"a\nb"}, "\"a\nb\"\n"},
      {"carriage return", {"a\rb"}, "\"a\rb\"\n"},
      {"other characters stay", {"50% off; é\t"}, "50% off; é\t\n"},
      {"no fields", {}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_line(c.fields), c.line);
  }
}

// The text is compared whole because it becomes part of the error for an incomplete ledger,
// checked again in RefusalsWriteNothing. The outcomes are given here with kept first and must come
// out sorted by name.
TEST(ManifestText, LedgerReportReadsAsInMessages) {
  scan::LedgerReport twelve;
  twelve.files = 12;
  twelve.with_outcome = 11;
  twelve.missing = 1;
  twelve.by_outcome = {{"kept", 9}, {"duplicate_of", 2}};
  const struct {
    const char* name;
    scan::LedgerReport report;
    std::string text;
  } cases[] = {
      {"empty",
       {},
       "LedgerReport { files: 0, with_outcome: 0, missing: 0, duplicated: 0, orphaned: 0, dangling_targets: 0, "
       "by_outcome: {}, metadata_enriched: 0, enriched_inconsistent: 0, copies_without_hash: 0 }"},
      {"outcomes in byte order",
       twelve,
       "LedgerReport { files: 12, with_outcome: 11, missing: 1, duplicated: 0, orphaned: 0, dangling_targets: 0, "
       "by_outcome: {\"duplicate_of\": 2, \"kept\": 9}, metadata_enriched: 0, enriched_inconsistent: 0, "
       "copies_without_hash: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan::ledger_report_text(c.report), c.text);
  }
}

// Members are public so that the table lambdas, which receive a Manifests&, can damage the library
// from outside the class.
class Manifests : public test::LibraryTest {
 public:
  // A kept photo whose copy was enriched (its head saved), a duplicate of
  // it, a kept photo with a line feed in its library name and an XMP
  // sidecar, and a file that is not media.
  void build_library() {
    // The copy of a.jpg is one byte longer than its source, so source and library digests differ
    // and a mix-up of the two shows. For c.jpg source and copy are the same bytes.
    const std::string src_a = "one", copy_a = "one*", c = "two", head = "HEAD", xmp = "<x/>";
    a_ = add_source_file("a.jpg", hash::blake3_hex(src_a), "kept", std::nullopt, -5);
    // The duplicate gets no copy of its own; its CSV row has to find the library path through the
    // kept file a_.
    add_source_file("b.jpg", hash::blake3_hex(src_a), "duplicate_of", a_);
    c_ = add_source_file("c.jpg", hash::blake3_hex(c), "kept");
    add_source_file("e.txt", std::nullopt, "skipped_non_media");
    add_copy(a_, "2019/50% off.jpg", copy_a);
    add_copy(c_, "2019/line\nfeed.jpg", c);
    add_extra(a_, "_Metadata/a.head", head);
    add_extra(c_, "2019/line\nfeed.xmp", xmp);
    add_enrichment(a_, "exif", "[\"date\",\"gps\"]", hash::blake3_hex(src_a), hash::blake3_hex(copy_a),
                   "_Metadata/a.head", std::nullopt);
    // Both digests are equal because a sidecar leaves the photo's bytes alone. That is why the
    // enriched digest stays empty in this file's CSV row.
    add_enrichment(c_, "xmp_sidecar", "[\"date\"]", hash::blake3_hex(c), hash::blake3_hex(c), std::nullopt,
                   "2019/line\nfeed.xmp");
    // Listed in byte order of the path: '5' sorts before 'l', and '2' before '_'. The digest
    // manifests are compared as whole texts, so a new entry must be inserted at its sorted place.
    payload_ = {{"2019/50% off.jpg", copy_a}, {"2019/line\nfeed.jpg", c}, {"2019/line\nfeed.xmp", xmp},
                {"_Metadata/a.head", head}};
  }
  // Kept photos with plain names only.
  void build_plain_library() {
    // Names need no encoding here, since b3sum and sha256sum would look for a percent-encoded name
    // literally on disk.
    for (const std::string name : {"x", "y"}) {
      const std::string bytes = "photo " + name;
      const auto id = add_source_file(name + ".jpg", hash::blake3_hex(bytes), "kept");
      add_copy(id, "2020/2020-03/" + name + ".jpg", bytes);
    }
  }
  // Builds the expected manifest from the remembered bytes, not from disk or the database. Digest
  // and path are separated by two blanks, the form the checksum tools read.
  std::string digest_lines(bool sha) const {
    std::string out;
    for (const auto& [dest, bytes] : payload_)
      out += fmt::format("{}  {}\n", sha ? sha256_hex(bytes) : hash::blake3_hex(bytes), encode_manifest_path(dest));
    return out;
  }

  // Ledger ids of a.jpg and c.jpg, set by build_library and left at 0 by build_plain_library.
  std::int64_t a_ = 0, c_ = 0;
  std::vector<std::pair<std::string, std::string>> payload_;
};

// A fresh library of its own for each case of a table.
struct ManifestScene final : Manifests {
  // The pure virtual body must be defined before the fixture can be created as a local variable.
  // GoogleTest does not run such an object, so the loops have to call SetUp themselves before
  // building the library.
  void TestBody() override {}
};

TEST_F(Manifests, FourFilesHoldTheLibrary) {
  build_library();
  // The empty last argument means no digest is known beforehand, so the copies have to be read
  // from disk.
  auto w = write_manifests(db_, 1, roots_, lib_, {});
  ASSERT_TRUE(w) << w.error();

  EXPECT_EQ(read_lib("bagit.txt"), "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
  // 19 bytes for the version line and 35 for the encoding line, line feeds included.
  EXPECT_EQ(read_lib("bagit.txt")->size(), 54u);
  EXPECT_EQ(read_lib("manifest-blake3.txt"), digest_lines(false));
  EXPECT_EQ(read_lib("manifest-sha256.txt"), digest_lines(true));
  // Literal encoded names are looked for as well, because digest_lines uses encode_manifest_path
  // itself and would agree with a mistake in it.
  EXPECT_NE(read_lib("manifest-blake3.txt")->find("  2019/50%25 off.jpg\n"), std::string::npos);
  EXPECT_NE(read_lib("manifest-sha256.txt")->find("  2019/line%0Afeed.jpg\n"), std::string::npos);

  // The source's label holds a comma too, so it is quoted as well.
  const std::string label = "\"Photos, _best_\"";
  // The source folder's name ends in "best" with its quotes, 6 bytes. They are cut off and put
  // back with doubled quotes plus the quote that closes the field.
  const std::string quoted_source = "\"" + source_.native().substr(0, source_.native().size() - 6) + "\"\"best\"\"\"";
  const std::string enriched_a = hash::blake3_hex(std::string("one*"));
  const std::string src_a = hash::blake3_hex(std::string("one"));
  const std::string c = hash::blake3_hex(std::string("two"));
  // The header constant brings its own line feed, so the first row follows directly. Rows come in
  // the order a, b, c, e and have 15 fields each.
  std::string expected = std::string(kCsvHeader);
  expected += fmt::format("{},{},a.jpg,,3,-5,{},kept,,2019/50% off.jpg,,{},_Metadata/a.head,\"exif:date,gps\",\n",
                          label, quoted_source, src_a, enriched_a);
  // A duplicate's row repeats the library path, enriched digest, saved head and enrichment of the
  // kept file. It also names that file as label/path, quoted because the label holds a comma.
  expected += fmt::format("{},{},b.jpg,,3,0,{},duplicate_of,,2019/50% off.jpg,{},{},_Metadata/a.head,"
                          "\"exif:date,gps\",\n",
                          label, quoted_source, src_a, "\"Photos, _best_/a.jpg\"", enriched_a);
  // The CSV keeps the line feed raw inside quotes, where the digest manifests write %0A for the
  // same name.
  expected += fmt::format("{},{},c.jpg,,3,0,{},kept,,\"2019/line\nfeed.jpg\",,,,xmp_sidecar:date,"
                          "\"2019/line\nfeed.xmp\"\n",
                          label, quoted_source, c);
  // No digest and no copy: the fields stay empty, but their commas are kept so the columns line
  // up.
  expected += fmt::format("{},{},e.txt,,3,0,,skipped_non_media,,,,,,,\n", label, quoted_source);
  EXPECT_EQ(read_lib("manifest.csv"), expected);
  EXPECT_FALSE(fs::exists(lib_ / "manifest.csv.partial"));
}

TEST_F(Manifests, AnEmptyLibraryHasEmptyDigestManifests) {
  add_source_file("e.txt", std::nullopt, "skipped_non_media");
  auto w = write_manifests(db_, 1, roots_, lib_, {});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(read_lib("manifest-blake3.txt"), "");
  EXPECT_EQ(read_lib("manifest-sha256.txt"), "");
  EXPECT_EQ(read_lib("bagit.txt")->size(), 54u);
  const std::string csv = *read_lib("manifest.csv");
  EXPECT_TRUE(csv.starts_with(kCsvHeader));
  // One line feed for the header and one for the row of e.txt; a skipped file is still accounted
  // for in the CSV.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
}

TEST_F(Manifests, RefusalsWriteNothing) {
  // Path of the outer fixture's library. It serves only as a prefix in the expected texts and is
  // swapped for the real one in the loop.
  const std::string lib = lib_.native();
  const struct {
    const char* name;
    std::function<void(Manifests&)> arrange;
    std::string error;
  } cases[] = {
      {"a lone partial of manifest.csv names manifest.csv",
       [](Manifests& t) { std::ofstream(t.lib_ / "manifest.csv.partial") << "half"; },
       lib + "/manifest.csv already exists; a manifest is never replaced (move the old one aside first)"},
      {"an existing bagit.txt", [](Manifests& t) { std::ofstream(t.lib_ / "bagit.txt") << "old"; },
       lib + "/bagit.txt already exists; a manifest is never replaced (move the old one aside first)"},
      {"a digest manifest that is a dangling link",
       [](Manifests& t) { fs::create_symlink(t.lib_ / "gone", t.lib_ / "manifest-sha256.txt"); },
       lib + "/manifest-sha256.txt already exists; a manifest is never replaced (move the old one aside first)"},
      {"one copy no longer matches",
       [](Manifests& t) { std::ofstream(t.lib_ / "2019/line\nfeed.jpg", std::ios::binary) << "TWO"; },
       fmt::format("1 library copies failed the read-back: 2019/line\nfeed.jpg: BLAKE3 {} != recorded {}",
                   hash::blake3_hex(std::string("TWO")), hash::blake3_hex(std::string("two")))},
      {"copies gone and changed are all reported",
       [](Manifests& t) {
         // Two failures of different kinds, one file gone and one changed, show that the read-back
         // goes on after the first. They are reported in path order and joined with a semicolon.
         fs::remove(t.lib_ / "_Metadata/a.head");
         std::ofstream(t.lib_ / "2019/50% off.jpg", std::ios::binary) << "x";
       },
       fmt::format("2 library copies failed the read-back: 2019/50% off.jpg: BLAKE3 {} != recorded {}; "
                   "_Metadata/a.head: No such file or directory (os error 2)",
                   hash::blake3_hex(std::string("x")), hash::blake3_hex(std::string("one*")))},
      {"an unsafe library path",
       [](Manifests& t) {
         // No such file exists outside the library, yet the expected error speaks of the path and
         // not of a failed read, so the path check has to come first.
         t.exec("INSERT INTO library_extras(job_id, dest_path, file_id, kind, blake3, size) "
                "VALUES (1,'../out.xmp',1,'xmp','00',1)");
       },
       "unsafe library path ../out.xmp"},
      {"a file without an outcome", [](Manifests& t) { t.exec("DELETE FROM ledger WHERE outcome='skipped_non_media'"); },
       "ledger not complete, manifest not written: LedgerReport { files: 4, with_outcome: 3, missing: 1, "
       "duplicated: 0, orphaned: 0, dangling_targets: 0, by_outcome: {\"duplicate_of\": 1, \"kept\": 2}, "
       "metadata_enriched: 2, enriched_inconsistent: 0, copies_without_hash: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestScene t;
    t.SetUp();
    t.build_library();
    c.arrange(t);
    // Counted after arrange, so a file planted by the case itself is not taken for one written by
    // the call.
    const int before = t.manifests_present();
    // Paths in the texts are those of this case's own library.
    std::string error = c.error;
    // Only the texts that begin with the outer library's path need the swap; the others name paths
    // relative to the library and are compared as they are.
    if (error.starts_with(lib)) error = t.lib_.native() + error.substr(lib.size());
    auto w = write_manifests(t.db_, 1, t.roots_, t.lib_, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), error);
    EXPECT_EQ(t.manifests_present(), before);
  }
}

TEST_F(Manifests, ProvenDigestsStandForAReadOnlyWhenTheBlake3Agrees) {
  build_library();
  // With the copy gone, reading it must fail, so a successful write can only come from the stored
  // digest.
  fs::remove(lib_ / "2019/50% off.jpg");
  const std::string b3 = hash::blake3_hex(std::string("one*"));
  const std::string stored_sha = std::string(64, 'a');
  {
    SCOPED_TRACE("another BLAKE3: the file is read, and it is gone");
    // The stored BLAKE3 differs from the recorded one, so the SHA-256 beside it may not be used
    // and the file has to be opened. The refusal writes nothing, which leaves the library free for
    // the second write below.
    ProvenDigests proven{{"2019/50% off.jpg", {std::string(64, '0'), stored_sha}}};
    auto w = write_manifests(db_, 1, roots_, lib_, proven);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("1 library copies failed the read-back: 2019/50% off.jpg: ")) << w.error();
  }
  ProvenDigests proven{{"2019/50% off.jpg", {b3, stored_sha}}};
  auto w = write_manifests(db_, 1, roots_, lib_, proven);
  ASSERT_TRUE(w) << w.error();
  // 64 times 'a' is not the digest of the copy, so finding it here shows that it was taken over
  // and not computed. It stands first because this path sorts first.
  EXPECT_TRUE(read_lib("manifest-sha256.txt")->starts_with(stored_sha + "  2019/50%25 off.jpg\n"));
}

TEST_F(Manifests, ProvenDigestsComeFromPassedReadBacks) {
  build_library();
  // Files 1 and 3 are a.jpg and c.jpg. The row with ok=0 and the sidecar that has a digest but no
  // verified mark must both be left out; having a SHA-256 is not enough.
  exec("INSERT INTO library_verified(file_id, job_id, ok, sha256) VALUES (1,1,1,'s1'), (3,1,0,'s3');"
       "UPDATE library_extras SET verified=1, sha256='sx' WHERE dest_path='_Metadata/a.head';"
       "UPDATE library_extras SET sha256='sy' WHERE dest_path='2019/line\nfeed.xmp';");
  auto proven = load_proven_digests(db_, 1);
  ASSERT_TRUE(proven) << proven.error();
  // The BLAKE3 paired with a.jpg's copy is that of the enriched bytes "one*", not of the source.
  const ProvenDigests expected{
      {"2019/50% off.jpg", {hash::blake3_hex(std::string("one*")), "s1"}},
      {"_Metadata/a.head", {hash::blake3_hex(std::string("HEAD")), "sx"}},
  };
  EXPECT_EQ(*proven, expected);
}

TEST_F(Manifests, ReferenceToolsAcceptTheDigestManifests) {
  build_plain_library();
  auto w = write_manifests(db_, 1, roots_, lib_, {});
  ASSERT_TRUE(w) << w.error();
  // Both programs must be on the PATH, or the test fails. With --strict, sha256sum also fails on a
  // badly formed line instead of just warning about it.
  for (const char* tool : {"b3sum --check manifest-blake3.txt", "sha256sum --strict --check manifest-sha256.txt"}) {
    SCOPED_TRACE(tool);
    // The manifests hold paths relative to the library, so the tools have to run inside it. The
    // single quotes work as long as the library path holds none itself.
    const std::string command = fmt::format("cd '{}' && {} >/dev/null", lib_.native(), tool);
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // And they notice a changed copy, so the check above is a real one.
  std::ofstream(lib_ / "2020/2020-03/x.jpg", std::ios::binary) << "changed";
  const std::string command = fmt::format("cd '{}' && b3sum --check manifest-blake3.txt >/dev/null 2>&1", lib_.native());
  EXPECT_NE(std::system(command.c_str()), 0);
}

TEST_F(Manifests, VerificationReadsBackWhatWasWritten) {
  build_library();
  auto w = write_manifests(db_, 1, roots_, lib_, {});
  ASSERT_TRUE(w) << w.error();
  // The order matters: the second pass deletes the digest manifests and does not bring them back,
  // leaving manifest.csv as the source to verify from.
  for (const bool with_digests : {true, false}) {
    SCOPED_TRACE(with_digests ? "digest manifests" : "manifest.csv alone");
    if (!with_digests) {
      fs::remove(lib_ / "manifest-blake3.txt");
      fs::remove(lib_ / "manifest-sha256.txt");
    }
    auto v = verify_library(lib_);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->missing.empty() && v->mismatched.empty() && v->unreadable.empty());
    // The CSV lists copies only, not the extras.
    EXPECT_EQ(v->listed, with_digests ? 4u : 2u);
    EXPECT_EQ(v->ok, v->listed);
  }
}

// Refuses to move one file into place, as a disk filling up between two
// renames would.
class RefusingRename final : public io::SysWrapper {
 public:
  // Everything else goes to the real system calls. The name is compared with the destination as
  // passed to the call, so it must be the bare final name, not a full path or the .partial name.
  explicit RefusingRename(std::string name) : SysWrapper(io::posix_sys()), name_(std::move(name)) {}
  int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    if (name_ == to) return refuse();
    return SysWrapper::renameat2(from_dir, from, to_dir, to, flags);
  }
  // Refused like the rename, so a mover that hard-links a file to its final name is stopped at the
  // same point.
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    if (name_ == to) return refuse();
    return SysWrapper::linkat(from_dir, from, to_dir, to, flags);
  }
  // Waits requested through this object return at once, which keeps retries from slowing the test.
  void pause(std::chrono::milliseconds) override {}

 private:
  // Follows the system call convention of -1 with the reason in errno, so the error can be
  // recognised as ENOSPC afterwards.
  int refuse() {
    errno = ENOSPC;
    return -1;
  }
  std::string name_;
};

TEST_F(Manifests, AWriteStoppedHalfwayIsCompletedByTheNextBuild) {
  build_library();
  RefusingRename refusing("manifest-sha256.txt");
  auto w = write_manifests(db_, 1, roots_, lib_, {}, refusing);
  ASSERT_FALSE(w);
  EXPECT_TRUE(io::is_os_error(w.error(), ENOSPC)) << w.error();
  // Files already in place are not rolled back. Together with the next checks this fixes the
  // order: bagit.txt, BLAKE3, SHA-256, then the CSV, which is not there if an earlier step failed.
  EXPECT_TRUE(read_lib("bagit.txt") && read_lib("manifest-blake3.txt"));
  EXPECT_FALSE(fs::exists(lib_ / "manifest-sha256.txt") || fs::exists(lib_ / "manifest-sha256.txt.partial"));
  EXPECT_FALSE(fs::exists(lib_ / "manifest.csv"));

  auto done = complete_manifests(db_, 1, roots_, lib_);
  ASSERT_TRUE(done) << done.error();
  // The names returned are those written by this call; the two already present are accepted and
  // left out.
  EXPECT_EQ(*done, (std::vector<std::string>{"manifest-sha256.txt", "manifest.csv"}));
  auto v = verify_library(lib_);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->manifest, "manifest-blake3.txt + manifest-sha256.txt");
  EXPECT_EQ(v->ok, 4u);
  EXPECT_EQ(v->listed, 4u);
}

// The build's step after a crash between two renames, and around it.
TEST_F(Manifests, CompletingLeavesOnlyOwnBytes) {
  const struct {
    const char* name;
    std::function<void(Manifests&)> arrange;  // after a full write
    // Names the second call must report, in the order it writes them; empty when nothing was
    // needed or the call is refused.
    std::vector<std::string> written;
    std::string error;  // else success
  } cases[] = {
      {"all four there", [](Manifests&) {}, {}, ""},
      {"a crash after two renames",
       [](Manifests& t) {
         fs::remove(t.lib_ / "manifest-sha256.txt");
         fs::remove(t.lib_ / "manifest.csv");
       },
       {"manifest-sha256.txt", "manifest.csv"},
       ""},
      {"a crash before the last rename leaves its partial",
       [](Manifests& t) { fs::rename(t.lib_ / "manifest.csv", t.lib_ / "manifest.csv.partial"); },
       {"manifest.csv"},
       ""},
      {"none there, partials left",
       [](Manifests& t) {
         // A cut-off partial does not block completion, whereas write_manifests refuses even a
         // lone manifest.csv.partial.
         for (const auto name : kManifestNames) fs::remove(t.lib_ / name);
         std::ofstream(t.lib_ / "bagit.txt.partial") << "Bag";
       },
       {"bagit.txt", "manifest-blake3.txt", "manifest-sha256.txt", "manifest.csv"},
       ""},
      {"someone else's manifest",
       [](Manifests& t) {
         fs::remove(t.lib_ / "manifest.csv");
         // Presence alone is not enough: the existing file must hold the bytes this library would
         // give, or nothing is added beside it.
         std::ofstream(t.lib_ / "manifest-blake3.txt", std::ios::trunc) << "0000  old.jpg\n";
       },
       {},
       "an incomplete manifest is in the library (bagit.txt, manifest-blake3.txt, manifest-sha256.txt); "
       "move it aside and resume"},
      {"a present name that is a folder",
       [](Manifests& t) {
         // A folder under a manifest's name counts as present and is listed in the error, but it
         // cannot match the expected bytes.
         fs::remove(t.lib_ / "manifest-sha256.txt");
         fs::remove(t.lib_ / "bagit.txt");
         fs::create_directory(t.lib_ / "bagit.txt");
       },
       {},
       "an incomplete manifest is in the library (bagit.txt, manifest-blake3.txt, manifest.csv); "
       "move it aside and resume"},
      {"the library gained a file since",
       [](Manifests& t) {
         fs::remove(t.lib_ / "manifest.csv");
         // The added sidecar would give a fifth digest line, so the digest manifests on disk no
         // longer fit the library.
         t.add_extra(t.c_, "2019/new.xmp", "<n/>");
       },
       {},
       "an incomplete manifest is in the library (bagit.txt, manifest-blake3.txt, manifest-sha256.txt); "
       "move it aside and resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestScene t;
    t.SetUp();
    t.build_library();
    // Starting from no manifests, completing is the same as a full write and returns the four
    // names.
    auto first = complete_manifests(t.db_, 1, t.roots_, t.lib_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), 4u);
    std::vector<std::optional<std::string>> full;
    for (const auto name : kManifestNames) full.push_back(t.read_lib(std::string(name)));
    c.arrange(t);
    std::vector<std::optional<std::string>> before;
    for (const auto name : kManifestNames) before.push_back(t.read_lib(std::string(name)));

    auto again = complete_manifests(t.db_, 1, t.roots_, t.lib_);
    std::vector<std::optional<std::string>> after;
    for (const auto name : kManifestNames) after.push_back(t.read_lib(std::string(name)));
    if (!c.error.empty()) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
      EXPECT_EQ(after, before) << "nothing is written beside another manifest";
      continue;
    }
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, c.written);
    // The rebuilt files equal the first ones byte for byte. Recovery depends on this: output that
    // changed from run to run would make its own earlier files look foreign.
    EXPECT_EQ(after, full);
    // symlink_status does not follow links, so even a dangling link left under a .partial name
    // would be noticed.
    for (const auto name : kManifestNames)
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.lib_ / (std::string(name) + ".partial")))) << name;
  }
}

}  // namespace
}  // namespace pm::manifest
