// Files written by real tools (ImageMagick, cwebp, heif-enc, ffmpeg) and
// tagged by exiftool read back the values exiftool itself reports for them.
// A format whose tool is missing is skipped.
#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/dates/date_time.hpp"
#include "core/base/json.hpp"
#include "core/media/metadata.hpp"
#include "tests/support/temp.hpp"

namespace pm::read {
namespace {

// Asks the shell, whose exit status is 0 when the name resolves. The name goes in unquoted, so it
// must be a single plain word.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The redirection is appended to the text, so it covers a single command; paths inside must
// already be quoted with shq.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Lets a path with spaces pass through the shell as one word. The path itself must not contain a
// single quote.
std::string shq(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// exiftool -j -n of the named tags, as one JSON object.
Json exiftool(const std::filesystem::path& file, const std::string& tags) {
  // The output lands beside the input, for example photo.jpg.json, inside the test's temporary
  // directory.
  const auto out = file.string() + ".json";
  const std::string cmd = "exiftool -j -n " + tags + " " + shq(file) + " > " + shq(out) + " 2>/dev/null";
  // A failed command and unusable output both end as an empty object, so callers check for one
  // expected key before they fetch values.
  if (std::system(cmd.c_str()) != 0) return Json::object();
  auto doc = parse_json(slurp(out));
  // The tool prints an array with one object per file, and one file was asked for.
  return doc && doc->is_array() && !doc->empty() ? (*doc)[0] : Json::object();
}

// Presents the file as completely read: the head holds all its bytes and size matches, so the tail
// offset sits at the very end and no separate tail is needed.
scan::ScannedFile read_file(const std::filesystem::path& file, scan::FileKind kind, std::string_view ext) {
  const std::string bytes = slurp(file);
  scan::FileRead r;
  r.head.assign(bytes.begin(), bytes.end());
  r.size = bytes.size();
  r.tail_offset = bytes.size();
  r.blake3 = std::string(64, '0');
  scan::ScannedFile rec;
  read_media(r, ext, kind, nullptr, rec);
  return rec;
}

// Values that look numeric can arrive as JSON numbers, so a serial of 42 becomes the text "42"
// again. A missing key gives an absent value, which compares directly with the optional fields of
// the record.
std::optional<std::string> text(const Json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return j[key].is_string() ? j[key].get<std::string>() : dump_json(j[key]);
}

// Turns 2021:07:04 18:30:05 into 2021-07-04 18:30:05, the form the record uses. The parse result
// is dereferenced unchecked, so the text must be a valid date.
std::string stored_form(const std::string& exif_date) {
  return dates::format_date_time(*dates::parse_date_text(exif_date));
}

// Rebuilds the capture id from plain field values, independently of the reader. The order of the
// list is part of the hash input.
std::string capture_from(const std::vector<std::optional<std::string>>& f) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // 12 characters plus the literal's own NUL, which separates the prefix from the first field.
  blake3_hasher_update(&h, "pm-capture-1", 13);
  for (const auto& v : f) {
    if (v) blake3_hasher_update(&h, v->data(), v->size());
    // Hashes one NUL after each field, present or not. This keeps neighbours apart: "AB" and ""
    // differ from "A" and "B". An absent field hashes like an empty one.
    blake3_hasher_update(&h, "", 1);
  }
  std::uint8_t d[32];
  blake3_hasher_finalize(&h, d, 32);
  char hex[33];
  // Uses the first 16 of the 32 digest bytes. Each call writes two digits and a NUL that the next
  // call overwrites; the last NUL needs the 33rd place in the buffer.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// Values are chosen to show mistakes: a sub-second with a leading zero, a negative zone with half
// an hour, and southern and western positions that must come out negative.
const char* kPhotoTags =
    "-Make=Apple '-Model=iPhone 12 Pro' '-DateTimeOriginal=2021:07:04 18:30:05' '-CreateDate=2021:07:04 18:30:06' "
    "-SubSecTimeOriginal=042 -OffsetTimeOriginal=-05:30 -GPSLatitude=48.8566 -GPSLatitudeRef=S "
    "-GPSLongitude=2.3522 -GPSLongitudeRef=W -GPSAltitude=35.5 -GPSAltitudeRef=1 -Orientation#=6 "
    "-SerialNumber=SN-77 -ImageUniqueID=0123456789abcdef -ExposureTime=0.01 -FNumber=1.8 '-UserComment=hello there'";
// The EXIF group keeps values from other metadata blocks out of the answer. The Composite
// positions already have the reference letters applied as a sign.
const char* kPhotoQuery =
    "-EXIF:Make -EXIF:Model -EXIF:DateTimeOriginal -EXIF:CreateDate -EXIF:SubSecTimeOriginal -EXIF:OffsetTimeOriginal "
    "-Composite:GPSLatitude -Composite:GPSLongitude -Composite:GPSAltitude -EXIF:Orientation -EXIF:SerialNumber "
    "-EXIF:ImageUniqueID -EXIF:UserComment";

struct PhotoFormat {
  const char* name;
  const char* ext;
  const char* tool;
  // Must contain OUT, which is replaced by the quoted target path.
  std::string make;  // command making the untagged file from a PNG "src.png"
};

TEST(ExiftoolOracle, PhotosReadBackWhatExiftoolReports) {
  if (!have("exiftool") || !have("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  test::TempDir dir;
  ASSERT_TRUE(run("convert -size 64x48 gradient:red-blue " + shq(dir / "src.png")));
  const std::string src = shq(dir / "src.png");
  const PhotoFormat formats[] = {
      {"jpeg", "jpg", "convert", "convert " + src + " OUT"},
      {"png", "png", "convert", "convert " + src + " OUT"},
      {"tiff", "tif", "convert", "convert " + src + " OUT"},
      {"webp", "webp", "cwebp", "cwebp -quiet " + src + " -o OUT"},
      {"heic", "heic", "heif-enc", "heif-enc " + src + " -o OUT"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    // Skips just this format, while a missing exiftool or convert skips the whole test.
    if (!have(f.tool)) {
      std::printf("skipping %s: %s missing\n", f.name, f.tool);
      continue;
    }
    const auto file = dir / (std::string("photo.") + f.ext);
    std::string cmd = f.make;
    cmd.replace(cmd.find("OUT"), 3, shq(file));
    ASSERT_TRUE(run(cmd));
    // A failed conversion fails the test, but a format that exiftool cannot tag is merely skipped,
    // as there is nothing to compare.
    if (!run(std::string("exiftool -q -overwrite_original ") + kPhotoTags + " " + shq(file))) {
      std::printf("skipping %s: exiftool cannot write it\n", f.name);
      continue;
    }
    const Json want = exiftool(file, kPhotoQuery);
    ASSERT_TRUE(want.contains("Make")) << dump_json(want);
    const auto rec = read_file(file, scan::FileKind::photo, f.ext);
    EXPECT_EQ(rec.has_exif, true);
    EXPECT_EQ(rec.make, text(want, "Make"));
    EXPECT_EQ(rec.model, text(want, "Model"));
    EXPECT_EQ(rec.serial, text(want, "SerialNumber"));
    EXPECT_EQ(rec.exif_dto, stored_form(want["DateTimeOriginal"].get<std::string>()));
    EXPECT_EQ(rec.exif_digitized, stored_form(want["CreateDate"].get<std::string>()));
    EXPECT_EQ(rec.exif_tz_min, dates::parse_utc_offset(want["OffsetTimeOriginal"].get<std::string>()));
    // The literal value guards against both sides of the check above being absent and therefore
    // equal: -(5 * 60 + 30) = -330.
    EXPECT_EQ(rec.exif_tz_min, -330);
    EXPECT_EQ(rec.orientation, want["Orientation"].get<std::uint32_t>());
    EXPECT_EQ(rec.user_comment, text(want, "UserComment"));
    ASSERT_TRUE(rec.gps);
    // EXIF stores positions as fractions, so the values are compared with a tolerance.
    EXPECT_NEAR(rec.gps->lat, want["GPSLatitude"].get<double>(), 1e-6);
    EXPECT_NEAR(rec.gps->lon, want["GPSLongitude"].get<double>(), 1e-6);
    ASSERT_TRUE(rec.gps->alt);
    EXPECT_NEAR(*rec.gps->alt, want["GPSAltitude"].get<double>(), 1e-6);
    EXPECT_FALSE(rec.is_scan);
    const auto sub = text(want, "SubSecTimeOriginal");
    ASSERT_TRUE(sub);
    // The date goes into the hash with its colons, not in the stored form, and the zone as
    // minutes, not as -05:30. The eighth field is absent here but still adds its separator.
    EXPECT_EQ(rec.capture_id, capture_from({text(want, "Make"), text(want, "Model"), text(want, "DateTimeOriginal"),
                                            sub, std::string("-330"), text(want, "SerialNumber"),
                                            text(want, "ImageUniqueID"), std::nullopt}));
  }
}

TEST(ExiftoolOracle, MoviesReadBackQuickTimeKeysAndHeader) {
  if (!have("exiftool") || !have("ffmpeg")) GTEST_SKIP() << "exiftool or ffmpeg missing";
  test::TempDir dir;
  for (const char* ext : {"mp4", "mov"}) {
    SCOPED_TRACE(ext);
    const auto file = dir / (std::string("clip.") + ext);
    ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 " + shq(file)));
    // The header time and the creation date key describe the same moment, midnight UTC and 02:00
    // at +02:00.
    ASSERT_TRUE(run("exiftool -q -overwrite_original '-QuickTime:CreateDate=2023:05:05 00:00:00' "
                    "-Keys:Make=Apple '-Keys:Model=iPhone 15' '-Keys:CreationDate=2023:05:05 02:00:00+02:00' "
                    "-Keys:ContentIdentifier=ABCD-1234 " +
                    shq(file)));
    const Json want = exiftool(file, "-QuickTime:CreateDate -Keys:Make -Keys:Model -Keys:CreationDate -Keys:ContentIdentifier");
    ASSERT_TRUE(want.contains("CreationDate")) << dump_json(want);
    const auto rec = read_file(file, scan::FileKind::video, ext);
    EXPECT_EQ(rec.make, text(want, "Make"));
    EXPECT_EQ(rec.model, text(want, "Model"));
    EXPECT_EQ(rec.live_photo_id, text(want, "ContentIdentifier"));
    EXPECT_EQ(rec.qt_date, stored_form(want["CreateDate"].get<std::string>()));
    const std::string creation = want["CreationDate"].get<std::string>();
    // Date and time take 10 + 1 + 8 = 19 characters, so what remains is the offset, +02:00.
    EXPECT_EQ(rec.qt_tz_min, dates::parse_utc_offset(creation.substr(19)));
    EXPECT_EQ(rec.qt_tz_min, 120);
    EXPECT_EQ(rec.has_exif, std::nullopt);
  }
}

}  // namespace
}  // namespace pm::read
