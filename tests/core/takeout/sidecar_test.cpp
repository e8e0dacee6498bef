/*
 * Feeds JSON text to read_takeout_json and checks what it leaves in the scanned file record: a
 * verdict, and a sidecar when the text is a usable JSON object. The helper read builds the record
 * with its path, runs the reader and hands the record back, so each test looks at fields alone.
 * Bad values inside a good object empty their own field and leave the sidecar in place, whereas
 * broken JSON leaves no sidecar at all.
 */
#include "core/takeout/sidecar.hpp"

#include <gtest/gtest.h>

namespace pm::takeout {
namespace {

scan::ScannedFile read(std::string_view json, std::string rel_path = "x.json", std::string zip_entry = "") {
  scan::ScannedFile rec;
  rec.rel_path = std::move(rel_path);
  rec.zip_entry = std::move(zip_entry);
  // A verdict is set before the call, so the later checks also prove that the reader replaces an
  // earlier one.
  rec.verdict = scan::Verdict{scan::Outcome::kept, "earlier"};
  read_takeout_json(json, rec);
  return rec;
}

TEST(TakeoutJson, TimestampForms) {
  const struct {
    const char* name;
    // This is raw JSON spliced into the document, so the text forms bring their own quotes. Both a
    // JSON integer and a string of digits are accepted, but 86400.0 is not, although its value is
    // whole.
    std::string ts;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"text", "\"86400\"", 86400},
      {"number", "86400", 86400},
      {"negative text", "\"-5\"", -5},
      {"plus sign", "\"+7\"", 7},
      {"lone sign", "\"-\"", std::nullopt},
      {"empty text", "\"\"", std::nullopt},
      {"digits then a letter", "\"123a\"", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"integral float", "86400.0", std::nullopt},
      {"i64 max", "9223372036854775807", INT64_MAX},
      {"i64 min", "-9223372036854775808", INT64_MIN},
      {"text beyond i64", "\"9223372036854775808\"", std::nullopt},
      {"number beyond i64", "9223372036854775808", std::nullopt},
      {"number beyond u64", "99999999999999999999999", std::nullopt},
      {"text below i64", "\"-9223372036854775809\"", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"blank inside text", "\" 5\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = read("{\"photoTakenTime\": {\"timestamp\": " + c.ts + "}}");
    // The sidecar must exist in every row, also where the timestamp is refused.
    // 9223372036854775808 is one more than INT64_MAX: it must end as no timestamp, not wrap to a
    // negative one.
    ASSERT_TRUE(rec.sidecar);
    EXPECT_EQ(rec.sidecar->photo_taken_ts, c.out);
  }
  // A photoTakenTime that is not an object counts as no timestamp and does not fail the read.
  EXPECT_EQ(read("{\"photoTakenTime\": 5}").sidecar->photo_taken_ts, std::nullopt);
}

// geoData is tried first and geoDataExif second. Latitude and longitude both zero mean no place,
// and then the whole block is passed over: in the first row its altitude 5 is dropped too, and
// 35.5 comes from the second block. A single zero is a real coordinate.
TEST(TakeoutJson, PlaceFromGeoDataThenExif) {
  const struct {
    const char* name;
    std::string json;
    std::optional<std::array<double, 2>> place;
    std::optional<double> alt;
  } cases[] = {
      {"zero place passes on",
       R"({"geoData":{"latitude":0.0,"longitude":0.0,"altitude":5},"geoDataExif":{"latitude":48.85,"longitude":2.35,"altitude":35.5}})",
       std::array<double, 2>{48.85, 2.35}, 35.5},
      {"one zero is a place", R"({"geoData":{"latitude":0,"longitude":2.35}})", std::array<double, 2>{0, 2.35}, std::nullopt},
      {"text numbers are not numbers", R"({"geoData":{"latitude":"1","longitude":2}})", std::nullopt, std::nullopt},
      {"both zero", R"({"geoData":{"latitude":0,"longitude":0},"geoDataExif":{"latitude":0,"longitude":0}})", std::nullopt,
       std::nullopt},
      {"huge numbers kept as floats", R"({"geoData":{"latitude":1e300,"longitude":2}})", std::array<double, 2>{1e300, 2},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = read(c.json);
    ASSERT_TRUE(rec.sidecar);
    ASSERT_EQ(rec.sidecar->geo.has_value(), c.place.has_value());
    if (c.place) {
      EXPECT_EQ(rec.sidecar->geo->lat, (*c.place)[0]);
      EXPECT_EQ(rec.sidecar->geo->lon, (*c.place)[1]);
      EXPECT_EQ(rec.sidecar->geo->alt, c.alt);
    }
  }
  // Reading does not check the range: 1e300 is kept as it came, and in_range is what tells a
  // caller that the place is unusable.
  EXPECT_FALSE(read(R"({"geoData":{"latitude":1e300,"longitude":2}})").sidecar->geo->in_range());
}

TEST(TakeoutJson, VerdictsAndAlbums) {
  const std::string trip = "Takeout/Google Photos/Trip 2019/metadata.json";
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // The object is one level and the 127 arrays inside it make 128, the deepest nesting that is
  // still accepted.
  const std::string deep_ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const struct {
    const char* name;
    std::string json;
    std::string path;
    const char* reason;
    std::optional<std::string> album_title;
    // The defaults fit the trip path, so rows with that path leave them out. Outside a Takeout
    // tree both names are expected empty, and for a file directly under "Google Photos" the album
    // folder is empty.
    const char* album_dir = "Trip 2019";
    const char* json_name = "metadata.json";
  } cases[] = {
      {"album metadata", R"({"title":"Trip 2019"})", trip, "takeout album metadata, merged as metadata", "Trip 2019"},
      {"album metadata without a title", R"({"x":1})", trip, "takeout sidecar, merged as metadata", std::nullopt},
      {"photo sidecar", R"({"title":"IMG_1.jpg"})", "Takeout/Google Photos/Trip/IMG_1.jpg.json",
       "takeout sidecar, merged as metadata", std::nullopt, "Trip", "IMG_1.jpg.json"},
      {"zip member uses its own path", R"({"title":"IMG_1.jpg"})", "", "takeout sidecar, merged as metadata",
       std::nullopt, "", "IMG_1.jpg.json"},
      {"outside Takeout", R"({"title":"IMG_1.jpg"})", "Photos/Trip 2019/metadata.json", "takeout sidecar, merged as metadata", std::nullopt, "", ""},
      {"array", "[1,2]", trip, "takeout json (not a sidecar)", std::nullopt},
      {"stray character", R"({"title":"a"}x)", trip, "takeout json (not a sidecar)", std::nullopt},
      {"trailing blanks", "{\"title\":\"a\"} \t\r\n", trip, "takeout album metadata, merged as metadata", "a"},
      {"truncated", R"({"title":"a")", trip, "takeout json (not a sidecar)", std::nullopt},
      {"empty", "", trip, "takeout json (not a sidecar)", std::nullopt},
      {"nested deeper than 128", deep, trip, "takeout json (not a sidecar)", std::nullopt},
      {"nested 128 deep", deep_ok, trip, "takeout sidecar, merged as metadata", std::nullopt},
      {"invalid UTF-8", "{\"title\":\"a\xff\"}", trip, "takeout json (not a sidecar)", std::nullopt},
      {"duplicate keys: the last holds", R"({"title":"a","title":"b"})", trip, "takeout album metadata, merged as metadata", "b"},
      {"non-string title", R"({"title":5})", trip, "takeout sidecar, merged as metadata", std::nullopt},
      {"two values", "{} {}", trip, "takeout json (not a sidecar)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path stands for the zip case: rel_path then names the archive, and the album folder
    // and JSON name must come from the member's path instead.
    const auto rec = c.path.empty() ? read(c.json, "takeout-1.zip", "Takeout/Google Photos/IMG_1.jpg.json")
                                    : read(c.json, c.path);
    ASSERT_TRUE(rec.verdict);
    // The outcome is the same for sidecars, album metadata and broken JSON, so only the reason
    // tells them apart.
    EXPECT_EQ(rec.verdict->outcome, scan::Outcome::skipped_non_media);
    EXPECT_EQ(rec.verdict->reason, c.reason);
    EXPECT_EQ(rec.sidecar.has_value(), std::string_view(c.reason) != "takeout json (not a sidecar)");
    if (rec.sidecar) {
      // An album title needs both a metadata file name and a string title. "IMG_1.jpg.json" has a
      // title but gives no album title, and {"title":5} in metadata.json gives none either.
      EXPECT_EQ(rec.sidecar->album_title, c.album_title);
      EXPECT_EQ(rec.sidecar->album_dir, c.album_dir);
      EXPECT_EQ(rec.sidecar->json_name, c.json_name);
    }
  }
  const auto full = read(R"({"title":"T","description":"D"})");
  EXPECT_EQ(full.sidecar->title, "T");
  EXPECT_EQ(full.sidecar->description, "D");
}

TEST(TakeoutJson, AlbumMetadataNames) {
  // Several languages are known, case is ignored also for accented letters, and a number in
  // brackets may stand before the extension.
  for (const char* yes : {"metadata.json", "METADATA.JSON", "metadati.json", "Metadaten.json", "metadatos.json",
                          "meta veriler.json", "MÉTADONNÉES.json", "meta-gegevens.json", "metadata(2).json",
                          "Metadata(10).JSON"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_album_metadata_name(yes));
  }
  // The whole name has to fit: an extra letter, a second ".json" or a missing extension is enough
  // to refuse it.
  for (const char* no : {"metadata.jsonx", "metadata(2).jsonx", "metadata.json.json", "IMG_1.jpg.json", "metadata"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_album_metadata_name(no));
  }
}

}  // namespace
}  // namespace pm::takeout
