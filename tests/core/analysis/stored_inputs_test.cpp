/*
 * Checks how stored pixel digests and signatures are read from the database for the photos under
 * comparison, and how their bytes enter the run's fingerprint. Each load goes from cluster to
 * candidate, to asset, to primary file, feeds the blobs it wants into a hasher and returns those
 * that parse, keyed by file position. The fixture writes blobs into a job database; the tests then
 * compare the returned map and the hasher's digest, which the helpers rebuild byte by byte.
 */
#include "core/analysis/stored_inputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/fingerprint.hpp"
#include "core/db/connection.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A digest blob that parses: version 1, clean end, colour code 1, one band
// per 256 rows, each band filled with `seed`.
std::string digest_blob(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  // The header is 3 + 4 + 4 + 8 + 32 = 51 bytes and each band adds 16. A height of 200 rounds up
  // to one band, 67 bytes; 600 gives (600 + 255) / 256 = 3 bands, 99 bytes.
  std::string b;
  b.push_back(1);  // version
  b.push_back(1);  // flags: clean end
  b.push_back(1);  // colour code
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(width >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(height >> (8 * i)));
  b.append(8, '\0');   // need
  b.append(32, '\0');  // icc and tail digests
  for (std::uint32_t band = 0; band < (height + 255) / 256; ++band) b.append(16, static_cast<char>(seed));
  return b;
}

// A signature blob: version byte, width, height, quantisation, 1024 cells.
std::string signature_blob(std::size_t size, std::uint8_t version = 1, std::uint32_t width = 40) {
  // The full form is 1 + 4 + 4 + 2 + 1024 = 1035 bytes. Bytes other than version and width stay 7,
  // and the bounds checks allow sizes too small for a header, down to an empty blob.
  std::string b(size, '\x07');
  if (size > 0) b[0] = static_cast<char>(version);
  for (int i = 0; i < 4 && 1 + i < static_cast<int>(size); ++i)
    b[static_cast<std::size_t>(1 + i)] = static_cast<char>(width >> (8 * i));
  return b;
}

// What a load must feed the hasher for one row: tag, id as 8 bytes
// little-endian, the blob.
std::string fed(char tag, std::int64_t id, const std::string& blob) {
  // An id of 258 gives the bytes 2, 1 and six zeros. The tag keeps a digest and a signature of the
  // same file from feeding the same bytes.
  std::string out(1, tag);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(id) >> (8 * i)));
  return out + blob;
}

// Blake3 hashes a stream, so where the pieces are cut does not matter but their order does. An
// empty list gives the digest of no input.
hash::Digest digest_of(const std::vector<std::string>& pieces) {
  hash::Blake3 h;
  for (const auto& p : pieces) h.update(p);
  return h.digest();
}

// Five files: 0 and 1 form one asset (0 its primary), 2, 3 and 4 one asset
// each. Assets 0, 1 and 3 are candidates; the clusters [0,1] and [1,2] put
// files 0, 2 and 4 (the primaries) into comparison, asset 1 twice. File 1
// (not a primary) and file 3 (not a candidate) are never wanted.
class StoredInputs : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    test::JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, (dir_ / "src").string());
    for (int i = 0; i < 5; ++i) {
      test::FileRow row;
      row.rel_path = "p" + std::to_string(i) + ".jpg";
      row.blake3 = std::string(64, static_cast<char>('a' + i));
      // The ids come from the database, while the grouping below uses positions in files_. ids_
      // keeps the two in step: ids_[i] is the row of file i.
      ids_.push_back(test::add_file(db_, row));
      Media m;
      m.id = ids_.back();
      files_.items.push_back(m);
    }
    assets_.assets = {{{0, 1}, 0, "", AssetKind::with_sidecars}, {{2}, 2, "", AssetKind::single},
                      {{3}, 3, "", AssetKind::single}, {{4}, 4, "", AssetKind::single}};
    assets_.asset_of_file = {0, 0, 1, 2, 3};
    // Candidates hold asset numbers, and clusters hold positions in that candidate list: position
    // 2 is asset 3, whose primary is file 4.
    candidates_.assets = {0, 1, 3};
    candidates_.clusters = {{0, 1}, {1, 2}};
  }

  // Writes one column of the file's row as null, text or blob; the text form lets a test store a
  // value of the wrong type. The column name is joined into the statement because SQL parameters
  // stand for values, not names.
  void set(const char* column, int file, const std::optional<std::string>& bytes, bool as_text = false) {
    auto st = db_.prepare(std::string("UPDATE files SET ") + column + "=?1 WHERE id=?2");
    ASSERT_TRUE(st) << st.error();
    if (!bytes)
      st->bind_null(1);
    else if (as_text)
      st->bind_text(1, *bytes);
    else
      st->bind_blob(1, *bytes);
    st->bind(2, ids_[static_cast<std::size_t>(file)]);
    auto done = st->run();
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<std::int64_t> ids_;
  MediaList files_;
  AssetGrouping assets_;
  Candidates candidates_;
};

TEST_F(StoredInputs, DigestsOfThePrimaryFilesOfClusterMembersOnly) {
  const std::string d0 = digest_blob(300, 200, 1), d1 = digest_blob(300, 200, 2), d3 = digest_blob(30, 600, 3);
  // The whole blob has 67 bytes with its band at 51 to 66, so 60 bytes keep the header and 9 bytes
  // of the band.
  const std::string d4 = digest_blob(10, 10, 4).substr(0, 60);  // cut inside its band
  set("pixel_digest", 0, d0);
  set("pixel_digest", 1, d1);       // not a primary
  set("pixel_digest", 2, std::nullopt);  // full decode skipped by the scan
  set("pixel_digest", 3, d3);       // not a candidate
  set("pixel_digest", 4, d4);       // wanted but malformed

  hash::Blake3 hasher;
  auto digests = load_pixel_digests(db_, 1, files_, assets_, candidates_, hasher);
  ASSERT_TRUE(digests) << digests.error();
  // File 4 fails to parse and file 2 has no digest, so file 0 alone is left.
  ASSERT_EQ(digests->size(), 1u);
  ASSERT_TRUE(digests->contains(0));
  EXPECT_EQ(digests->at(0).width, 300u);
  EXPECT_EQ(digests->at(0).bands.size(), 1u);
  // The malformed one is fed all the same: changing it must change the run.
  EXPECT_EQ(hasher.digest(), digest_of({fed('d', ids_[0], d0), fed('d', ids_[4], d4)}));
}

TEST_F(StoredInputs, SignaturesTakenOnlyAtTheirExactForm) {
  const struct {
    const char* name;
    std::string blob;
    bool loaded;
  } cases[] = {
      {"1035 bytes of version 1", signature_blob(1035), true},
      {"1034 bytes", signature_blob(1034), false},
      {"1036 bytes", signature_blob(1036), false},
      {"1035 bytes of version 2", signature_blob(1035, 2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("signature", 2, c.blob);
    hash::Blake3 hasher;
    auto signatures = load_signatures(db_, 1, files_, assets_, candidates_, hasher);
    ASSERT_TRUE(signatures) << signatures.error();
    if (c.loaded) {
      ASSERT_THAT(*signatures, UnorderedElementsAre(::testing::Key(2u)));
      EXPECT_EQ(signatures->at(2).width, 40u);
    } else {
      EXPECT_TRUE(signatures->empty());
    }
    // The blob is hashed whether or not it was loaded. The empty one still feeds its tag and id,
    // unlike a null, which feeds nothing.
    EXPECT_EQ(hasher.digest(), digest_of({fed('s', ids_[2], c.blob)}));
  }
}

TEST_F(StoredInputs, SignaturesOfUnwantedFilesAreNeitherLoadedNorHashed) {
  set("signature", 1, signature_blob(1035));
  set("signature", 3, signature_blob(1035));
  set("signature", 4, signature_blob(1035, 1, 99));
  hash::Blake3 hasher;
  auto signatures = load_signatures(db_, 1, files_, assets_, candidates_, hasher);
  ASSERT_TRUE(signatures) << signatures.error();
  ASSERT_THAT(*signatures, UnorderedElementsAre(::testing::Key(4u)));
  EXPECT_EQ(signatures->at(4).width, 99u);
  EXPECT_EQ(hasher.digest(), digest_of({fed('s', ids_[4], signature_blob(1035, 1, 99))}));
}

TEST_F(StoredInputs, NoClusterQueriesNothing) {
  // A database without a files table: any query would fail.
  auto bare = db::JobDatabase::connect(dir_ / "bare.db", db::IfMissing::kCreate);
  ASSERT_TRUE(bare) << bare.error();
  candidates_.clusters.clear();
  hash::Blake3 hasher;
  auto digests = load_pixel_digests(*bare, 1, files_, assets_, candidates_, hasher);
  ASSERT_TRUE(digests) << digests.error();
  EXPECT_TRUE(digests->empty());
  auto signatures = load_signatures(*bare, 1, files_, assets_, candidates_, hasher);
  ASSERT_TRUE(signatures) << signatures.error();
  EXPECT_TRUE(signatures->empty());
  EXPECT_EQ(hasher.digest(), hash::Blake3().digest());

  // One cluster makes the load need a query, and it fails on this database; so the passes above
  // really ran none.
  candidates_.clusters = {{0}};
  EXPECT_FALSE(load_pixel_digests(*bare, 1, files_, assets_, candidates_, hasher));
}

TEST_F(StoredInputs, AWantedBlobStoredAsTextFailsTheLoadAnUnwantedOneIsNotRead) {
  set("pixel_digest", 3, "not a blob", /*as_text=*/true);
  hash::Blake3 hasher;
  auto fine = load_pixel_digests(db_, 1, files_, assets_, candidates_, hasher);
  ASSERT_TRUE(fine) << fine.error();

  set("pixel_digest", 0, "not a blob", /*as_text=*/true);
  auto failed = load_pixel_digests(db_, 1, files_, assets_, candidates_, hasher);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("loading stored pixel digests"));
  EXPECT_THAT(failed.error(), HasSubstr("Invalid column type"));
}

TEST_F(StoredInputs, ATableThatNamesNoFileFailsInsteadOfReadingPastIt) {
  // The fixture has three candidates, so position 7 lies past the end of the list.
  candidates_.clusters = {{0, 7}};
  hash::Blake3 hasher;
  auto failed = load_pixel_digests(db_, 1, files_, assets_, candidates_, hasher);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("candidate 7 of 3"));
}

TEST_F(StoredInputs, FingerprintFollowsEveryByteOfAWantedDigest) {
  set("pixel_digest", 0, digest_blob(300, 200, 1));
  set("pixel_digest", 2, digest_blob(300, 200, 1));
  set("signature", 4, signature_blob(1035));
  const AnalysisSettings settings;
  // Each call starts a new hasher, since the fingerprint covers all bytes fed so far. EXPECT is
  // used because ASSERT needs a function that returns void.
  auto fingerprint = [&] {
    hash::Blake3 hasher;
    auto loaded = load_stored_inputs(db_, 1, settings, files_, assets_, candidates_, hasher);
    EXPECT_TRUE(loaded) << loaded.error();
    return analysis_settings_fingerprint(files_, settings, hasher);
  };
  const std::string first = fingerprint();
  EXPECT_EQ(fingerprint(), first);

  std::string changed = digest_blob(300, 200, 1);
  // The last byte is band data, so the changed blob keeps its header and length; just one bit
  // differs.
  changed.back() ^= 1;
  set("pixel_digest", 2, changed);
  EXPECT_NE(fingerprint(), first);

  // An unwanted file's digest is outside the fingerprint.
  set("pixel_digest", 2, digest_blob(300, 200, 1));
  set("pixel_digest", 3, changed);
  EXPECT_EQ(fingerprint(), first);
}

TEST_F(StoredInputs, SettingsDecideWhatIsLoadedAndHashed) {
  const std::string d0 = digest_blob(300, 200, 1), s4 = signature_blob(1035);
  set("pixel_digest", 0, d0);
  set("signature", 4, s4);
  // reread_proof turns the digests off and an empty stored_verdicts turns the signatures off, each
  // without touching the other.
  const struct {
    const char* name;
    bool reread_proof;
    std::vector<AnalysisClass> stored_verdicts;
    bool digests, signatures;
  } cases[] = {
      {"both, digests first", false, {AnalysisClass::burst, AnalysisClass::lookalike}, true, true},
      {"reread proof", true, {AnalysisClass::burst}, false, true},
      {"no stored verdicts", false, {}, true, false},
      {"neither", true, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisSettings settings;
    settings.reread_proof = c.reread_proof;
    settings.stored_verdicts = c.stored_verdicts;
    hash::Blake3 hasher;
    auto loaded = load_stored_inputs(db_, 1, settings, files_, assets_, candidates_, hasher);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->digests.size(), c.digests ? 1u : 0u);
    EXPECT_EQ(loaded->signatures.size(), c.signatures ? 1u : 0u);
    // Digests are fed before signatures, so the order here matters. With neither loaded, the
    // hasher must be as if new.
    std::vector<std::string> expected;
    if (c.digests) expected.push_back(fed('d', ids_[0], d0));
    if (c.signatures) expected.push_back(fed('s', ids_[4], s4));
    EXPECT_EQ(hasher.digest(), digest_of(expected));
  }
}

}  // namespace
}  // namespace pm::analysis
