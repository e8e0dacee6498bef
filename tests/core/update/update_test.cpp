/*
 * Follows an update from its description to its signature. Version texts are parsed and ordered,
 * judge_release decides whether a JSON description offers something newer, and the minisign
 * functions check files and trusted comments. check_signed_release then ties the offered version
 * to the one that was signed. Keys and signatures are made during the run by test::ReleaseKey,
 * which needs minisign; refusals are recognised by a part of their message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/update/minisign.hpp"
#include "core/update/release.hpp"
#include "core/update/version.hpp"
#include "tests/support/release_signing.hpp"

namespace pm::update {
namespace {

using ::testing::HasSubstr;

// The span points into s and does not keep it alive. The temporary strings given to Prehash below
// last until the end of their statement, which is long enough for the update call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Numeric parts compare as numbers, so 0.10.0 is above 0.9.1 and rc.10 above rc.9, where text
// order would say the opposite. A pre-release sorts below its own release, and a build tail has no
// weight.
TEST(UpdateVersion, OrdersBySemverPrecedence) {
  const struct {
    const char* name;
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"patch", "0.9.2", "0.9.1", 1},
      {"numbers, not text", "0.10.0", "0.9.1", 1},
      {"same", "0.9.1", "0.9.1", 0},
      {"leading v", "v0.9.1", "0.9.1", 0},
      {"build tail ignored", "0.9.1+abc", "0.9.1", 0},
      {"pre-release before its release", "0.9.2-beta.1", "0.9.2", -1},
      {"pre-release after the older release", "0.9.2-beta.1", "0.9.1", 1},
      {"numeric identifiers as numbers", "1.0.0-rc.10", "1.0.0-rc.9", 1},
      {"numeric before alphanumeric", "1.0.0-1", "1.0.0-alpha", -1},
      {"more identifiers win", "1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"major", "1.0.0", "0.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const auto order = compare(*a, *b);
    // The comparison result is reduced to -1, 0 or 1 so that it can be checked against the sign in
    // the table.
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.sign);
  }
}

TEST(UpdateVersion, RefusesWhatIsNotAVersion) {
  // Leading zeros, empty identifiers and surrounding blanks are refused, not repaired. The number
  // with twenty nines is larger than 64 bits can hold and must fail, not wrap to a small version.
  for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                           "1.2.3+", "99999999999999999999.0.0", " 1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
}

// Both arguments are pasted in without escaping: version has to be plain text, and platforms a
// complete JSON value. The closing brace is the last byte, which the oversized case relies on.
std::string release_json(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
         platforms + "}";
}

const std::string kLinux = R"({"linux-x86_64":{"url":"https://example.test/pm","signature":"c2ln"}})";

// There are three results: an error, a readable description with nothing to offer, and an offer.
// An older release without an entry for this platform is no error, so the version is judged before
// the platform is looked up.
TEST(UpdateRelease, OffersOnlyANewerRelease) {
  const auto current = *parse_version("0.9.1");
  const struct {
    const char* name;
    std::string body;
    bool offered;
  } cases[] = {
      {"newer", release_json("0.9.2", kLinux), true},
      {"newer with a leading v", release_json("v1.0.0", kLinux), true},
      {"same", release_json("0.9.1", kLinux), false},
      {"older", release_json("0.9.0", kLinux), false},
      {"older, without this platform", release_json("0.8.0", R"({"linux-aarch64":{"url":"u","signature":"s"}})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = judge_release(c.body, current, "linux-x86_64");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*r)->url, "https://example.test/pm");
      // The signature is handed on as text. Judging a description does not verify it; that is a
      // separate step with the public key.
      EXPECT_EQ((*r)->signature, "c2ln");
      EXPECT_EQ((*r)->notes, "Fixes");
      EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
      // version_text keeps the spelling of the description, so "v1.0.0" stays with its v although
      // the parsed version ignores it.
      EXPECT_EQ((*r)->raw["version"], (*r)->version_text);
    }
  }
}

TEST(UpdateRelease, UnreadableDescriptionsSayWhy) {
  const auto current = *parse_version("0.9.1");
  std::string oversized = release_json("0.9.2", kLinux);
  // The padding goes in just before the closing brace, so the text remains valid JSON and its size
  // is the only thing wrong with it. The padding alone is as long as the limit, and the other
  // fields push the total over it.
  oversized.insert(oversized.size() - 1, ",\"pad\":\"" + std::string(kMaxReleaseBytes, 'x') + "\"");
  const struct {
    const char* name;
    std::string body;
    const char* says;
  } cases[] = {
      {"no platform entry", release_json("0.9.2", R"({"darwin-aarch64":{"url":"u","signature":"s"}})"),
       "no entry for the platform \"linux-x86_64\""},
      {"entry without a signature", release_json("0.9.2", R"({"linux-x86_64":{"url":"u"}})"), "\"signature\""},
      {"oversized", oversized, "larger than 1048576 bytes"},
      {"not JSON", "<html>", "not JSON"},
      {"not an object", "[1]", "not a JSON object"},
      {"no version", R"({"platforms":{}})", "\"version\""},
      {"bad version", release_json("latest", kLinux), "invalid version"},
      {"notes not text", R"({"version":"0.9.2","notes":7,"platforms":{}})", "\"notes\""},
      {"no platforms", R"({"version":"0.9.2"})", "\"platforms\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = judge_release(c.body, current, "linux-x86_64");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
}

// A signature file's text with one line replaced.
std::string with_line(const std::string& sig_b64, int line, const std::string& text) {
  std::string s = test::unbase64(sig_b64);
  std::size_t start = 0;
  // Lines count from 0, so 1 is the signature and 2 the trusted comment. The line has to exist: a
  // failed find gives npos, and npos + 1 wraps to 0, which would replace the first line instead.
  for (int i = 0; i < line; ++i) start = s.find('\n', start) + 1;
  const std::size_t end = s.find('\n', start);
  s.replace(start, end - start, text);
  return test::base64(s);
}

TEST(UpdateMinisign, VerifiesWhatMinisignSigned) {
  test::ReleaseKey key;
  ASSERT_TRUE(key.ok()) << "minisign could not make a key";
  const std::string file = "release bytes\n" + std::string(3000, 'r');
  // A legacy signature covers the file bytes themselves, a prehashed one their BLAKE2b digest.
  // parse_signature must tell them apart, because verify has to treat the file differently for
  // each.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto pk = parse_public_key(key.public_base64());
    ASSERT_TRUE(pk) << pk.error();
    auto sig = parse_signature(key.sign(file, legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release");
    auto ok = verify(*pk, *sig, bytes_of(file));
    EXPECT_TRUE(ok) << ok.error();
    // Streaming works on a digest, so it applies to the prehashed form alone. The file is fed in
    // two pieces, 100 bytes and the rest, to show that the split does not change the result.
    if (!legacy) {
      Prehash h;
      h.update(bytes_of(file.substr(0, 100)));
      h.update(bytes_of(file.substr(100)));
      auto streamed = verify_digest(*pk, *sig, h.finish());
      EXPECT_TRUE(streamed) << streamed.error();
    }
  }
}

TEST(UpdateMinisign, RefusesWhatItShould) {
  test::ReleaseKey key, other;
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign could not make a key";
  const std::string file = "release bytes\n" + std::string(3000, 'r');
  std::string flipped = file;
  // One changed bit in the run of r keeps the length the same, so only the content can give it
  // away; the cut file below covers a changed length.
  flipped[1500] ^= 0x01;
  const std::string cut = file.substr(0, file.size() - 1);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string good = key.sign(file, legacy);
    // The rows separate the possible failures. A foreign key is reported by its id before any
    // mismatch with the file, and an edited trusted comment fails although the file is untouched,
    // because the comment has a signature of its own.
    const struct {
      const char* name;
      std::string public_key;
      std::string signature;
      std::string file;
      const char* says;
    } cases[] = {
        {"a flipped byte", key.public_base64(), good, flipped, "does not match the file"},
        {"a cut file", key.public_base64(), good, cut, "does not match the file"},
        {"another key", other.public_base64(), good, file, "key id differs"},
        {"an edited trusted comment", key.public_base64(), with_line(good, 2, "trusted comment: releasf"), file,
         "trusted comment does not verify"},
        {"signature not base64", key.public_base64(), "!!not base64!!", file, "not valid base64"},
        {"signature line not base64", key.public_base64(), with_line(good, 1, "RW$$"), file, "not valid base64"},
        {"key not base64", "%%%", good, file, "not valid base64"},
        {"key not a key file", test::base64("hello"), good, file, "not a minisign public key"},
        {"signature not a signature file", key.public_base64(), test::base64("a\nb\n"), file,
         "not a minisign signature"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto pk = parse_public_key(c.public_key);
      auto sig = parse_signature(c.signature);
      // The steps run in the order key, signature, file, and the first failure is kept as the
      // result. Neither pk nor sig is read unless both were parsed.
      Result<void> r = !pk ? Result<void>(fail(pk.error()))
                           : !sig ? Result<void>(fail(sig.error())) : verify(*pk, *sig, bytes_of(c.file));
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.says));
    }
  }
}

// The version a release is signed as is what counts: an older signed build
// offered under a newer version is refused, whatever the description says.
TEST(UpdateSignedVersion, BindsTheOfferedVersionToTheSignature) {
  test::ReleaseKey key, other;
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign could not make a key";
  const std::string file = "release bytes";
  const std::string good = key.sign(file, false, "version:0.9.2");
  // The signed version is read from a "version:" field in the trusted comment, where tabs separate
  // the fields. There must be exactly one such field, and it must hold a valid version.
  const struct {
    const char* name;
    std::string signature;
    const char* offered;
    const char* says;  // null: accepted
  } cases[] = {
      {"the offered version", good, "0.9.2", nullptr},
      {"among other fields", key.sign(file, false, "timestamp:1767225600\tversion:0.9.2\tfile:photo-marmix"),
       "v0.9.2", nullptr},
      {"legacy form", key.sign(file, true, "version:1.0.0-rc.1"), "1.0.0-rc.1", nullptr},
      {"an older build offered as newer", key.sign(file, false, "version:0.8.0"), "0.9.2",
       "signed as version 0.8.0, not the offered 0.9.2"},
      {"another build tail", key.sign(file, false, "version:0.9.2+b7"), "0.9.2",
       "signed as version 0.9.2+b7, not the offered 0.9.2"},
      {"the running version", key.sign(file, false, "version:0.9.1"), "0.9.1",
       "0.9.1 is not newer than the running 0.9.1"},
      {"an older version, as offered", key.sign(file, false, "version:0.9.0"), "0.9.0",
       "0.9.0 is not newer than the running 0.9.1"},
      {"no version", key.sign(file, false, "release"), "0.9.2", "names no version"},
      {"minisign's default comment", key.sign(file, false, ""), "0.9.2", "names no version"},
      {"two versions", key.sign(file, false, "version:0.9.2\tversion:0.8.0"), "0.9.2", "more than one version"},
      {"not a version", key.sign(file, false, "version:latest"), "0.9.2", "names an invalid version \"latest\""},
      {"a version written in after signing", with_line(key.sign(file, false, "version:0.8.0"), 2,
                                                      "trusted comment: version:0.9.2"),
       "0.9.2", "trusted comment does not verify"},
      {"another key", other.sign(file, false, "version:0.9.2"), "0.9.2", "key id differs"},
  };
  const auto pk = parse_public_key(key.public_base64());
  ASSERT_TRUE(pk) << pk.error();
  // Every offer is measured against this running version. An offer that agrees with its signature
  // is still refused at 0.9.1 or 0.9.0, since it has to be newer.
  const auto current = *parse_version("0.9.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.signature);
    // Parsing succeeds in every row, also for the edited comment and the foreign key, so the
    // refusals come from check_signed_release.
    ASSERT_TRUE(sig) << sig.error();
    auto offered = parse_version(c.offered);
    ASSERT_TRUE(offered) << offered.error();
    // This match is stricter than compare: a leading v is accepted, but a signed 0.9.2+b7 does not
    // pass for an offered 0.9.2, although both have equal precedence. The call receives no file
    // bytes, so the download still needs verify or verify_digest.
    auto r = check_signed_release(*pk, *sig, *offered, current);
    if (!c.says) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace pm::update
