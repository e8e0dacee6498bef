// Camera-sized JPEGs made here (turbojpeg, heads written by hand) through
// enrichment, checked with the tools others read them with: djpeg decodes
// the copy to the source's pixels, exiftool reads back every value written,
// xmllint accepts every packet.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/hash/hash.hpp"
#include "core/repair/enrich.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::repair {
namespace {

using test::Ifd;
using test::TiffBuilder;

// The one file id in use. It keys both the effective values and the file facts, and the source
// names it, so all three must agree.
constexpr std::int64_t kFile = 1;

// Asks the shell, so the tool is looked up on the same PATH that run() will use later.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
// Quotes a path for the shell. The path must not contain a single quote itself.
std::string shq(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
// Reads in binary mode so that image bytes arrive unchanged. A file that cannot be opened gives an
// empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Borrows the string's memory without copying, so the string must outlive the view and everything
// that points into it.
ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A photo-sized picture with gradients and noise, encoded by turbojpeg;
// its head is then cut down to the segments that are not APPn.
std::string encode_picture(int width, int height, bool progressive, std::uint32_t seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  // Setting the lowest bit keeps the state from being zero. The shifts and XORs below would turn
  // zero into zero forever, and the picture would have no noise.
  std::uint32_t x = seed | 1;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      unsigned char* p = &rgb[(static_cast<std::size_t>(row) * width + col) * 3];
      // A left-to-right gradient from 0 to 254 whose lowest three bits are flipped by noise. At
      // column 2000 of 4000 the gradient is 127.
      p[0] = static_cast<unsigned char>((col * 255 / width) ^ (x & 7));
      // The shift leaves the top three bits, 0 to 7. Near the bottom edge the sum can pass 255 and
      // wraps in the cast: 254 + 7 becomes 5.
      p[1] = static_cast<unsigned char>((row * 255 / height) + (x >> 29));
      p[2] = static_cast<unsigned char>(((col + row) / 16) & 0xFF);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  // The pitch of 0 means rows without padding, which matches how rgb is filled. With a null buffer
  // and size 0 the library allocates the output itself, hence the tjFree below.
  const int rc = tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 88, flags);
  // Copied before the buffer is freed. A failed encode gives an empty string, and the test stops
  // on that before using the picture.
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  auto scan = walk_jpeg_segments(view(jpeg));
  if (!scan) return {};
  for (const auto& s : scan->segments) {
    // Returns everything from the first segment outside APP0 to APP15 up to the end. The SOI and
    // the encoder's own APP segments are gone, so each variant can put its own head in front.
    if (s.marker < 0xE0 || s.marker > 0xEF) return jpeg.substr(s.start);
  }
  return {};
}

// The signature goes between the segment header and the TIFF data.
std::string exif(const std::string& tiff) { return test::jpeg_segment(0xE1, std::string(kExifSignature) + tiff); }

// The length is given because the literal contains zero bytes; without it the string would end
// after "JFIF".
const std::string kJfif = test::jpeg_segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string kIcc = test::jpeg_segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, '\0'));
// Uses the same marker as the ICC segment above; only the signature at the start of the payload
// tells the two apart.
const std::string kMpf = test::jpeg_segment(0xE2, std::string("MPF\0", 4) + "MM" + std::string(20, '\0'));
// A well-formed packet with no properties: the file has XMP, but no title in it.
const std::string kXmp = test::jpeg_segment(
    0xE1, std::string(kXmpSignature) +
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
              "<rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta>");

// One source layout with the values to write and the result expected from them. The values
// function changes a preset record, so a variant states only what differs from the defaults set in
// the loop.
struct Variant {
  const char* name;
  bool progressive;
  std::function<std::string(const std::string& body)> source;  // body: SOI-less head rest, scan and EOI
  std::function<void(StoredEffectiveDate&)> values;
  const char* method;
  // The written fields joined by commas, in the order enrichment reports them; the comparison
  // depends on that order.
  const char* fields;
  // exiftool -G1 tags expected in the copy (string or number as text).
  std::vector<std::pair<const char*, const char*>> tags;
};

// Strings are taken without the quotes that dump_json would add, so numbers and strings can both
// be compared with plain expected text.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

TEST(EnrichCameraJpegs, CopiesKeepPixelsAndCarryTheirValues) {
  if (!have("djpeg") || !have("exiftool") || !have("xmllint")) GTEST_SKIP() << "djpeg, exiftool or xmllint missing";
  test::TempDir dir;
  // Both pictures are encoded once and shared by the variants, which differ only in what stands
  // before the image data and, in one case, after it.
  const std::string baseline = encode_picture(4000, 3000, false, 7);
  const std::string progressive = encode_picture(4896, 3264, true, 11);
  ASSERT_FALSE(baseline.empty());
  ASSERT_FALSE(progressive.empty());

  const std::string soi = "\xFF\xD8";
  const std::string le_exif = exif(TiffBuilder()
                                       .ascii(Ifd::tiff, 0x010F, "Canon")
                                       .ascii(Ifd::exif, 0x9003, "2001:01:01 00:00:00")
                                       .ascii(Ifd::exif, 0x9004, "2001:01:01 00:00:00")
                                       .build());
  // Big-endian, and without any date, so the date written to it is an addition and not a
  // replacement.
  const std::string be_exif =
      exif(TiffBuilder(true).ascii(Ifd::tiff, 0x0110, "EOS R5").short_(Ifd::tiff, 0x0112, 1).build());
  const std::string complete = exif(TiffBuilder()
                                        .ascii(Ifd::tiff, 0x010E, "Beach")
                                        .ascii(Ifd::exif, 0x9003, "2019:07:04 18:30:05")
                                        .rational(Ifd::gps, 2, {{1, 1}, {0, 1}, {0, 1}})
                                        .rational(Ifd::gps, 4, {{1, 1}, {0, 1}, {0, 1}})
                                        .build());
  const Variant variants[] = {
      {"no APP segment",
       false,
       [&](const std::string& b) { return soi + b; },
       [](auto& e) {
         e.gps = Position{48.8566, 2.3522, 35.2};
         // The blanks around the word are trimmed on writing: the tag is expected to read "Beach".
         e.caption = "  Beach  ";
       },
       "exif",
       "date,timezone,gps,caption",
       {{"ExifIFD:DateTimeOriginal", "2019:07:04 18:30:05"},
        {"ExifIFD:OffsetTimeOriginal", "+02:00"},
        {"GPS:GPSLatitude", "48.8566"},
        {"GPS:GPSLatitudeRef", "N"},
        {"GPS:GPSLongitude", "2.3522"},
        {"GPS:GPSLongitudeRef", "E"},
        {"GPS:GPSAltitude", "35.2"},
        {"GPS:GPSAltitudeRef", "0"},
        {"IFD0:ImageDescription", "Beach"}}},
      {"JFIF, southern and western",
       true,
       [&](const std::string& b) { return soi + kJfif + b; },
       [](auto& e) {
         // Minus 210 minutes is three and a half hours west, written as "-03:30".
         e.tz_offset_min = -210;
         // EXIF stores magnitudes, so the signs move into the reference tags: S, W, and 1 for an
         // altitude below sea level.
         e.gps = Position{-33.8688, -151.2093, -5.0};
         e.caption = "Caf\xC3\xA9 \xE2\x98\x95";
       },
       "exif",
       "date,timezone,gps,caption",
       {{"ExifIFD:OffsetTimeOriginal", "-03:30"},
        {"GPS:GPSLatitude", "33.8688"},
        {"GPS:GPSLatitudeRef", "S"},
        {"GPS:GPSLongitude", "151.2093"},
        {"GPS:GPSLongitudeRef", "W"},
        {"GPS:GPSAltitude", "5"},
        {"GPS:GPSAltitudeRef", "1"},
        {"IFD0:ImageDescription", "Caf\xC3\xA9 \xE2\x98\x95"}}},
      {"little-endian EXIF, clock fixed, invalid UTF-8 caption",
       false,
       [&](const std::string& b) { return soi + le_exif + b; },
       [](auto& e) {
         // The file already has 2001 in both 0x9003 and 0x9004. The expected tags show both
         // replaced by the 2019 date.
         e.fixes = {"clock_offset"};
         // 0xC3 starts a two-byte character, but 0x28 is a plain "(". The bad byte becomes U+FFFD
         // and the bracket survives.
         e.caption = "bad \xC3\x28 text";
       },
       "exif",
       "date,timezone,caption",
       {{"IFD0:Make", "Canon"},
        {"ExifIFD:DateTimeOriginal", "2019:07:04 18:30:05"},
        {"ExifIFD:CreateDate", "2019:07:04 18:30:05"},
        {"IFD0:ImageDescription", "bad \xEF\xBF\xBD( text"}}},
      {"big-endian EXIF and XMP: the title stays out",
       true,
       [&](const std::string& b) { return soi + be_exif + kXmp + b; },
       [](auto& e) { e.title = "Trip"; },
       "exif",
       "date,timezone",
       {{"IFD0:Model", "EOS R5"}, {"IFD0:Orientation", "1"}, {"ExifIFD:DateTimeOriginal", "2019:07:04 18:30:05"}}},
      {"JFIF, EXIF, ICC; month date and a title with U+FFFF in a packet",
       false,
       [&](const std::string& b) { return soi + kJfif + le_exif + kIcc + b; },
       [](auto& e) {
         // EXIF gets a full date and time all the same; the packet carries the coarser "2019:07"
         // beside it. No timezone is written for this date.
         e.precision = dates::Precision::month;
         // The ampersand and the bracket need escaping in XML. U+FFFF and the control byte 0x01
         // are not allowed in XML 1.0 at all, so both are missing from the expected title.
         e.title = "Summer & <friends>\xEF\xBF\xBF\x01";
       },
       "exif",
       "date,title",
       {{"ExifIFD:DateTimeOriginal", "2019:07:04 18:30:05"},
        {"XMP-photoshop:DateCreated", "2019:07"},
        {"XMP-dc:Title", "Summer & <friends>"}}},
      {"MPF after EXIF, trailer after EOI, position only",
       true,
       [&](const std::string& b) { return soi + be_exif + kMpf + b + "TRAILER-BYTES"; },
       [](auto& e) {
         // Without a date the preset offset of 120 minutes is not written either: "gps" is the
         // only field expected.
         e.date.reset();
         e.gps = Position{10.5, 20.25, std::nullopt};
       },
       "exif",
       "gps",
       {{"GPS:GPSLatitude", "10.5"}, {"GPS:GPSLongitude", "20.25"}, {"IFD0:Model", "EOS R5"}}},
      {"values already there",
       false,
       [&](const std::string& b) { return soi + complete + b; },
       [](auto& e) {
         // An offset that came from the file's own EXIF is not written back.
         e.tz_source = "exif";
         e.caption = "Beach";
         // The file's longitude is 1, not 0, and still nothing is written: a position already in
         // the file stays as it is.
         e.gps = Position{1, 0, std::nullopt};
       },
       "none",
       "",
       {}},
  };

  std::string files;
  // Filled in variant order without the "none" cases. The exiftool results are matched by
  // position, so the loop at the end must skip the same variants.
  std::vector<std::filesystem::path> copies;
  // Variants of one kind share their image data, so one decoded source serves as the reference for
  // all of them.
  std::map<bool, std::string> pixels;  // by progressive
  for (std::size_t i = 0; i < std::size(variants); ++i) {
    const Variant& v = variants[i];
    const std::string& body = v.progressive ? progressive : baseline;
    const std::string source = v.source(body);
    const auto src_path = dir.write(fmt::format("src{}.jpg", i), source);
    StoredEffectiveDate e;
    e.date = dates::parse_stored_date_time("2019-07-04 18:30:05");
    e.tz_offset_min = 120;
    e.tz_source = "gps";
    v.values(e);
    EnrichmentInputs inputs;
    inputs.effective[kFile] = e;
    inputs.facts[kFile] = FileFacts{.ext = "jpg"};
    hashio::ZipArchiveCache cache;
    // The hash and size are taken from the very bytes written to src_path, so the identity
    // describes the file on disk.
    const EnrichSource src{hashio::ScanIdentity::blake3(hash::blake3_hex(std::string_view(source))), src_path, "",
                           kFile, source.size()};
    auto got = enrich_metadata(src, inputs, cache);
    // Two layers are checked: the call can fail with an error, or succeed with nothing to return.
    // The message says which.
    ASSERT_TRUE(got && *got) << v.name << ": " << (got ? "nothing" : got.error());
    const EnrichOutcome& o = **got;
    EXPECT_EQ(o.method, v.method) << v.name;
    std::string joined;
    for (const auto& f : o.fields) joined += (joined.empty() ? "" : ",") + f;
    EXPECT_EQ(joined, v.fields) << v.name;
    const std::string copy = text_of(o.bytes);
    const auto copy_path = dir.write(fmt::format("copy{}.jpg", i), copy);
    if (o.method == "none") {
      EXPECT_EQ(copy, source) << v.name;
      continue;
    }
    copies.push_back(copy_path);

    // Byte-identical from SOS on; head + copy from SOS is the source.
    auto src_scan = walk_jpeg_segments(view(source));
    auto copy_scan = walk_jpeg_segments(view(copy));
    ASSERT_TRUE(src_scan && copy_scan) << v.name;
    // Each file uses its own offset because the heads differ in length. The comparison runs to the
    // end of the file, so it also covers the trailer after EOI.
    EXPECT_EQ(copy.substr(copy_scan->sos_offset), source.substr(src_scan->sos_offset)) << v.name;
    ASSERT_TRUE(o.head) << v.name;
    // The outcome carries the source's original head, so the source can be rebuilt from it and the
    // copy without storing the image data twice.
    EXPECT_EQ(text_of(o.head->bytes) + copy.substr(copy_scan->sos_offset), source) << v.name;

    // The same pixels.
    if (!pixels.contains(v.progressive)) {
      ASSERT_TRUE(run("djpeg -ppm " + shq(src_path) + " > " + shq(dir / "src.ppm")));
      pixels[v.progressive] = slurp(dir / "src.ppm");
    }
    ASSERT_TRUE(run("djpeg -ppm " + shq(copy_path) + " > " + shq(dir / "copy.ppm"))) << v.name;
    // Compares inside EXPECT_TRUE, so a mismatch does not print the pixels, about 36 MB for the
    // smaller picture.
    EXPECT_TRUE(slurp(dir / "copy.ppm") == pixels[v.progressive]) << v.name;

    // Every XMP packet in the copy is well-formed.
    for (const auto& s : copy_scan->segments) {
      if (!is_xmp_segment(view(copy), s)) continue;
      // Cuts off the signature, which is not part of the XML and would make xmllint reject the
      // packet.
      const auto payload = segment_payload(view(copy), s).subspan(kXmpSignature.size());
      const auto packet = dir.write("packet.xml", std::string(payload.begin(), payload.end()));
      EXPECT_TRUE(run("xmllint --noout " + shq(packet) + " 2>/dev/null")) << v.name;
    }
  }

  // One exiftool run reads every copy back.
  std::string cmd = "exiftool -j -n -G1 -charset exif=utf8";
  for (const auto& c : copies) cmd += " " + shq(c);
  // With -n, values come as plain numbers and letters such as "N"; -G1 puts the group in each key,
  // as in "IFD0:Make". The charset option makes exiftool read the captions as UTF-8.
  ASSERT_TRUE(run(cmd + " > " + shq(dir / "tags.json") + " 2>/dev/null"));
  auto doc = parse_json(slurp(dir / "tags.json"));
  ASSERT_TRUE(doc && doc->is_array()) << slurp(dir / "tags.json");
  std::size_t at = 0;
  for (const auto& v : variants) {
    if (std::string_view(v.method) == "none") continue;
    ASSERT_LT(at, doc->size());
    // Moves on only for variants that have a copy: seven variants, one of them "none", match six
    // objects.
    const Json& tags = (*doc)[at++];
    for (const auto& [tag, want] : v.tags) {
      ASSERT_TRUE(tags.contains(tag)) << v.name << ": " << tag << "\n" << dump_json(tags);
      const std::string got = as_text(tags[tag]);
      // Matches GPSLatitude and GPSLongitude but not their Ref tags, which end differently, nor
      // the altitude. Degrees are stored as fractions, so these two are compared with a tolerance;
      // everything else must match exactly.
      if (std::string_view(tag).starts_with("GPS:GPSL") && std::string_view(tag).ends_with("itude")) {
        EXPECT_NEAR(std::stod(got), std::stod(want), 1e-6) << v.name << ": " << tag;
      } else {
        EXPECT_EQ(got, want) << v.name << ": " << tag;
      }
    }
  }
}

}  // namespace
}  // namespace pm::repair
