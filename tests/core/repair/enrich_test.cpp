/*
 * Checks what metadata enrichment gives back for small synthetic JPEGs written to a temporary
 * directory: which method it picks, which fields it reports, and whether the source can be rebuilt
 * from the result. A test fills in the effective date and scan facts under one file id, describes
 * the source by path, identity and planned size, and calls enrich_metadata with a zip cache. A
 * rewritten copy is then walked again and joined to its saved head to recover the original bytes.
 * Size limits run on sparse files, and the saved head path and the in-memory rewrite have tests of
 * their own.
 */
#include "core/repair/enrich.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "core/hash/hash.hpp"
#include "core/scan/light_key.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::repair {
namespace {

using test::Ifd;
using test::TiffBuilder;

// Keys the input maps as well as the source; an effective date stored under another id would not
// be found, and the call would give no outcome.
constexpr std::int64_t kFile = 7;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
ByteView view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& f : v) s += (s.empty() ? "" : ",") + f;
  return s;
}

std::string xmp_segment(std::string_view body) {
  return test::jpeg_segment(0xE1, std::string(kXmpSignature) + std::string(body));
}

std::string exif_segment(const std::string& tiff) {
  return test::jpeg_segment(0xE1, std::string(kExifSignature) + tiff);
}

// A readable block with one tag and no date, so a date written into it is an addition rather than
// a replacement.
std::string exif_block() { return TiffBuilder().ascii(Ifd::tiff, 0x010F, "Canon").build(); }

// The explicit length of 14 keeps the embedded NULs; built from the literal alone, the string
// would end after "JFIF".
const std::string kJfif = test::jpeg_segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string kDqt = test::jpeg_segment(0xDB, std::string(65, '\x01'));
const std::string kMpf = test::jpeg_segment(0xE2, std::string("MPF\0", 4) + "index");

// The starting point for the cases. 120 minutes equals the "+02:00" in the complete EXIF block
// below, and the cases whose file already holds that offset change the source from gps to exif.
StoredEffectiveDate dated() {
  StoredEffectiveDate e;
  e.date = dates::parse_stored_date_time("2019-07-04 18:30:05");
  e.tz_offset_min = 120;
  e.tz_source = "gps";
  return e;
}

// One enrichment call on `bytes` written to a file, the identity its BLAKE3.
struct Trial {
  // A fresh directory and cache for each trial keep one case's file and opened archives from
  // reaching the next.
  test::TempDir dir;
  EnrichmentInputs inputs;
  hashio::ZipArchiveCache cache;

  Result<std::optional<EnrichOutcome>> enrich(const std::string& bytes, const char* name = "IMG_0001.jpg") {
    EnrichSource src;
    src.path = dir.write(name, bytes);
    // Identity and planned size both come from the bytes just written, so the source check passes
    // and a failure points at the enrichment itself.
    src.identity = hashio::ScanIdentity::blake3(hash::blake3_hex(std::string_view(bytes)));
    src.file_id = kFile;
    src.planned_size = bytes.size();
    return enrich_metadata(src, inputs, cache);
  }
};

// The source is the saved head followed by the copy from its own SOS on.
void expect_rebuilds_source(const std::string& source, const EnrichOutcome& o, const std::string& name) {
  // ASSERT needs a void function and leaves just this helper on failure, so the calling test
  // carries on with its next check.
  ASSERT_TRUE(o.head) << name;
  // The split point has to come from the copy's own walk: its metadata may differ in length from
  // the source's, so the source's SOS offset would cut it in the wrong place.
  auto copy_scan = walk_jpeg_segments(view(o.bytes));
  ASSERT_TRUE(copy_scan) << name << ": " << copy_scan.error();
  std::vector<std::uint8_t> rebuilt = o.head->bytes;
  rebuilt.insert(rebuilt.end(), o.bytes.begin() + static_cast<std::ptrdiff_t>(copy_scan->sos_offset), o.bytes.end());
  EXPECT_EQ(rebuilt, bytes_of(source)) << name;
  EXPECT_EQ(o.head->blake3, hash::blake3_hex(view(o.head->bytes))) << name;
  EXPECT_EQ(o.head->size, o.head->bytes.size()) << name;
  EXPECT_EQ(o.head->path, "_Recovery/_Metadata/" + o.source_blake3.substr(0, 2) + "/" + o.source_blake3 + ".jpghead");
  EXPECT_TRUE(compare_jpeg_outside_metadata(view(bytes_of(source)), view(o.bytes))) << name;
}

// Markers of the segments before SOS, as "e0 e1 db".
std::string markers(const std::vector<std::uint8_t>& jpeg) {
  auto scan = walk_jpeg_segments(view(jpeg));
  // Returning the error text lets the caller's comparison fail with the reason in view.
  if (!scan) return scan.error();
  std::string s;
  for (const auto& seg : scan->segments) s += fmt::format("{}{:02x}", s.empty() ? "" : " ", seg.marker);
  return s;
}

TEST(EnrichMetadata, CopiesByHead) {
  // Big-endian and dated 2001, so finding the 2019 date afterwards shows that the old value was
  // replaced.
  const std::string big_exif = TiffBuilder(true)
                                   .ascii(Ifd::tiff, 0x010F, "Canon")
                                   .ascii(Ifd::exif, 0x9003, "2001:01:01 00:00:00")
                                   .build();
  // Latitude and longitude are both 1 degree here, while the "none" case asks for longitude 2:
  // having coordinates at all is enough, and their values are not compared. The caption does
  // match, once the blanks around " Beach " are dropped.
  const std::string complete = TiffBuilder()
                                   .ascii(Ifd::tiff, 0x010E, "Beach")
                                   .ascii(Ifd::exif, 0x9003, "2019:07:04 18:30:05")
                                   .ascii(Ifd::exif, 0x9011, "+02:00")
                                   .rational(Ifd::gps, 2, {{1, 1}, {0, 1}, {0, 1}})
                                   .rational(Ifd::gps, 4, {{1, 1}, {0, 1}, {0, 1}})
                                   .build();
  const std::string xmp = xmp_segment("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
  struct Case {
    const char* name;
    std::string source;
    // Adjusts a fresh dated() value, so a case states just what differs from it.
    std::function<void(StoredEffectiveDate&)> values;
    const char* method;
    const char* fields;
    // Two e1 can mean different things: new EXIF ahead of the source's old XMP, or new EXIF
    // followed by a new packet where the source had no XMP.
    const char* copy_markers;  // segments of the copy; "" for unchanged bytes
    FileFacts planned{.ext = "jpg"};  // the scan's facts, for the sidecar's fields
  };
  // The order of MPF and EXIF decides between rewrite and sidecar. MPF offsets count from its own
  // header, so growing a segment after it would shift the later images away from where the index
  // points, while growth ahead of it moves index and images together. A title travels in an XMP
  // packet: it is listed when a new packet can be added, and left out when the file already has
  // XMP.
  const Case cases[] = {
      {"no APP segment: EXIF right after SOI", test::jpeg_with("", kDqt), [](auto&) {}, "exif", "date,timezone",
       "e1 db"},
      {"JFIF: EXIF right after APP0", test::jpeg_with("", kJfif + kDqt), [](auto&) {}, "exif", "date,timezone",
       "e0 e1 db"},
      {"big-endian EXIF replaced in place", test::jpeg_with(big_exif, kDqt), [](auto&) {}, "exif", "date,timezone",
       "e1 db"},
      {"month date without XMP gets a packet after the EXIF", test::jpeg_with("", kJfif + kDqt),
       [](auto& e) { e.precision = dates::Precision::month; }, "exif", "date", "e0 e1 e1 db"},
      {"file already holding everything: none", test::jpeg_with(complete, kDqt),
       [](auto& e) { e.caption = " Beach "; e.gps = Position{1, 2, std::nullopt}; e.tz_source = "exif"; }, "none", "",
       ""},
      {"MPF before EXIF: sidecar", test::jpeg_with("", kMpf + exif_segment(big_exif) + kDqt), [](auto&) {}, "xmp_sidecar", "date,timezone", ""},
      {"MPF after EXIF is rewritten", test::jpeg_with(big_exif, kMpf + kDqt), [](auto&) {}, "exif", "date,timezone",
       "e1 e2 db"},
      {"title alone beside XMP: sidecar", test::jpeg_with(complete, xmp + kDqt),
        [](auto& e) { e.tz_source = "exif"; e.title = "Trip"; },
       "xmp_sidecar", "title", "", FileFacts{.ext = "jpg", .exif_dto = "2019:07:04 18:30:05", .has_gps = true}},
      {"title beside a date with XMP: title not listed", test::jpeg_with("", xmp + kDqt),
       [](auto& e) { e.title = "Trip"; }, "exif", "date,timezone", "e1 e1 db"},
      {"title beside a date without XMP: packet carries it", test::jpeg_with("", kDqt),
       [](auto& e) { e.title = "Trip"; }, "exif", "date,timezone,title", "e1 e1 db"},
      {"unreadable EXIF: sidecar", test::jpeg_with("II*\0junk", kDqt), [](auto&) {}, "xmp_sidecar", "date,timezone",
       ""},
      {"PNG named .jpg: sidecar", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'), [](auto&) {},
       "xmp_sidecar", "date,timezone", ""},
  };
  for (const auto& c : cases) {
    Trial run;
    StoredEffectiveDate e = dated();
    c.values(e);
    run.inputs.effective[kFile] = e;
    run.inputs.facts[kFile] = c.planned;
    auto got = run.enrich(c.source);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // The outer check is that the call succeeded, this one that it produced an outcome; method
    // "none" is still an outcome.
    ASSERT_TRUE(*got) << c.name;
    const EnrichOutcome& o = **got;
    EXPECT_EQ(o.method, c.method) << c.name;
    EXPECT_EQ(joined(o.fields), c.fields) << c.name;
    EXPECT_EQ(o.source_blake3, hash::blake3_hex(std::string_view(c.source))) << c.name;
    EXPECT_EQ(o.library_blake3, hash::blake3_hex(view(o.bytes))) << c.name;
    EXPECT_EQ(o.size, o.bytes.size()) << c.name;
    // Going through string_view compares characters; comparing the two const char pointers would
    // compare addresses.
    if (std::string_view(c.method) == "exif") {
      EXPECT_EQ(o.identity, "scan_data_identical") << c.name;
      EXPECT_EQ(markers(o.bytes), c.copy_markers) << c.name;
      expect_rebuilds_source(c.source, o, c.name);
      auto facts = find_metadata_segments(view(o.bytes));
      ASSERT_TRUE(facts) << c.name;
      // The EXIF date is complete even at month precision; that precision adds a packet and drops
      // the timezone field instead.
      EXPECT_EQ(facts->exif_dto, "2019:07:04 18:30:05") << c.name;
    } else {
      // Both "none" and "xmp_sidecar" land here. The library copy is the source byte for byte, so
      // the two hashes agree and no head has to be saved.
      EXPECT_EQ(o.identity, "media_bytes_unchanged") << c.name;
      EXPECT_EQ(o.bytes, bytes_of(c.source)) << c.name;
      EXPECT_EQ(o.library_blake3, o.source_blake3) << c.name;
      EXPECT_FALSE(o.head) << c.name;
    }
  }
}

TEST(EnrichMetadata, NothingWithoutAnEffectiveDate) {
  Trial run;
  run.inputs.facts[kFile] = FileFacts{.ext = "jpg"};
  auto got = run.enrich(test::jpeg_with("", kDqt));
  ASSERT_TRUE(got) << got.error();
  // Success without a value: the file's facts are present, but no date is stored under its id.
  EXPECT_FALSE(*got);
}

TEST(EnrichMetadata, ReadFailuresPassOn) {
  const std::string jpeg = test::jpeg_with("", kDqt);
  struct Case {
    const char* name;
    std::function<void(EnrichSource&, const test::TempDir&)> setup;
    // An empty string is found at position 0 of any text, so such a case checks just that the call
    // fails.
    const char* error_part;
  };
  // Shrinking and growing are told apart by their message: one byte less is reported as a hash
  // mismatch, extra bytes as a source that changed since the scan. A light-keyed source that grew
  // gets the same message as a hashed one.
  const Case cases[] = {
      {"missing file", [](auto& s, auto& d) { s.path = d / "gone.jpg"; }, ""},
      {"shrunk since the scan", [&](auto& s, auto& d) { s.path = d.write("a.jpg", jpeg.substr(0, jpeg.size() - 1)); },
       "BLAKE3 mismatch"},
      {"grown since the scan",
       [&](auto& s, auto& d) { s.path = d.write("a.jpg", jpeg + "more"); },
       "the source changed since the scan (its size, start or end differ); scan again"},
      {"grown light-keyed source",
       [&](auto& s, auto& d) {
         s.path = d.write("a.jpg", jpeg + "x");
         // The key describes the file before it grew, with the whole JPEG given as both head and
         // tail, while the file on disk is one byte longer.
         s.identity = hashio::ScanIdentity::light(
             read::format_light_key(jpeg.size(), view(bytes_of(jpeg)), view(bytes_of(jpeg))));
       },
       "the source changed since the scan (its size, start or end differ); scan again"},
      {"missing zip member",
       [&](auto& s, auto& d) {
         s.path = d.write("a.zip", test::make_zip({test::zip_entry("a.jpg", jpeg, false)}));
         s.zip_member = "b.jpg";
       },
       ""},
  };
  for (const auto& c : cases) {
    Trial run;
    run.inputs.effective[kFile] = dated();
    EnrichSource src;
    src.identity = hashio::ScanIdentity::blake3(hash::blake3_hex(std::string_view(jpeg)));
    src.file_id = kFile;
    src.planned_size = jpeg.size();
    // Runs last so that it can override the identity and path of an otherwise valid source.
    c.setup(src, run.dir);
    auto got = enrich_metadata(src, run.inputs, run.cache);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.name << ": " << got.error();
  }
}

TEST(EnrichMetadata, ZipMemberThroughTheCache) {
  const std::string jpeg = test::jpeg_with("", kDqt);
  Trial run;
  run.inputs.effective[kFile] = dated();
  EnrichSource src;
  src.path = run.dir.write("a.zip", test::make_zip({test::zip_entry("x/a.jpg", jpeg, true)}));
  src.zip_member = "x/a.jpg";
  src.identity = hashio::ScanIdentity::blake3(hash::blake3_hex(std::string_view(jpeg)));
  src.file_id = kFile;
  src.planned_size = jpeg.size();
  for (int i = 0; i < 2; ++i) {
    auto got = enrich_metadata(src, run.inputs, run.cache);
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error());
    EXPECT_EQ((*got)->method, "exif");
  }
  // Two calls on the same member open the archive once; the second is served from the cache, which
  // is why the cache outlives the loop.
  EXPECT_EQ(run.cache.opens, 1u);
}

std::uint64_t read_chars() {
  // Lines here have the form "name: number". The rchar counter adds up the bytes returned by read
  // calls, page cache hits included, so it measures reading even when the disk is not touched.
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  // Reached when the file cannot be opened or has no such line.
  return 0;
}

// Sparse files: only the sizes are real.
TEST(EnrichMetadata, SizeLimits) {
  test::TempDir dir;
  const auto path = dir / "big.jpg";
  auto make = [&](std::uint64_t size) {
    // Emptying the file first and then extending it leaves a hole that reads as zeros, with no
    // bytes kept from the previous size.
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  };
  // Both ends of a sparse file read as zeros, so its key can be built from zero-filled buffers
  // without reading the file.
  auto light_of_zeros = [](std::uint64_t size) {
    const std::vector<std::uint8_t> head(hashio::kLightHeadBytes, 0), tail(hashio::kLightTailBytes, 0);
    return hashio::ScanIdentity::light(read::format_light_key(size, head, tail));
  };
  EnrichmentInputs inputs;
  inputs.effective[kFile] = dated();
  inputs.facts[kFile] = FileFacts{.ext = "jpg"};
  hashio::ZipArchiveCache cache;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool examined;
  };
  // The limit is inclusive. One byte above it is not an error: the call succeeds without an
  // outcome.
  const Case cases[] = {{"exactly 256 MiB", kMaxEnrichBytes, true}, {"one byte more", kMaxEnrichBytes + 1, false}};
  for (const auto& c : cases) {
    make(c.size);
    EnrichSource src{light_of_zeros(c.size), path, "", kFile, c.size};
    auto got = enrich_metadata(src, inputs, cache);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.examined) << c.name;
    if (c.examined) {
      // Zeros do not start with SOI, so the file cannot be rewritten as a JPEG and its date goes
      // to a sidecar.
      EXPECT_EQ((*got)->method, "xmp_sidecar") << c.name;
      EXPECT_EQ((*got)->size, c.size) << c.name;
    }
  }

  // A source far larger than planned is refused without being read whole.
  make(std::uint64_t{64} << 20);
  // The plan says 1000 bytes while the file now holds 64 MiB.
  EnrichSource grown{light_of_zeros(1000), path, "", kFile, 1000};
  const std::uint64_t before = read_chars();
  auto got = enrich_metadata(grown, inputs, cache);
  const std::uint64_t read = read_chars() - before;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the source changed since the scan (its size, start or end differ); scan again");
  // Staying below 8 MiB of the 64 shows that the refusal came before a full read. The counter
  // covers the whole process, hence a margin instead of an exact figure.
  EXPECT_LT(read, std::uint64_t{8} << 20);
}

TEST(SavedHeadPath, Forms) {
  // The first two characters of the hash name the subdirectory. A hash too short to supply them
  // goes under "00".
  EXPECT_EQ(saved_head_path(std::string(64, 'a').replace(0, 2, "ab")),
            "_Recovery/_Metadata/ab/ab" + std::string(62, 'a') + ".jpghead");
  EXPECT_EQ(saved_head_path("a"), "_Recovery/_Metadata/00/a.jpghead");
}

TEST(RewriteJpegMetadata, FailuresWithoutText) {
  // 70,000 bytes cannot fit in one segment, whose length field stops at 65,535.
  MetadataValues big;
  big.fields = {"caption"};
  big.caption = std::string(70'000, 'c');
  MetadataValues packet;
  packet.fields = {"title"};
  packet.xmp_packet = std::string(kMaxXmpPacketBytes + 1, ' ');
  // Copies the fields as well, so the two packets differ by a single byte of length, one on each
  // side of the limit.
  MetadataValues fits = packet;
  fits.xmp_packet = std::string(kMaxXmpPacketBytes, ' ');
  MetadataValues date;
  date.fields = {"date"};
  date.exif_date = "2019:07:04 18:30:05";
  using Kind = RewriteFailure::Kind;
  struct Case {
    const char* name;
    std::string jpeg;
    MetadataValues values;
    // Empty means that the rewrite must succeed.
    std::optional<Kind> failure;
  };
  // With MPF present, the existing EXIF decides the result: it is the change point and lies after
  // the index, so the rewrite is refused. Without it the change point falls right after APP0,
  // ahead of the index, and the same date goes in.
  const Case cases[] = {
      // The editor itself refuses to grow a block past what a segment holds.
      {"EXIF block too large", test::jpeg_with("", kDqt), big, Kind::text},
      {"packet one byte too large", test::jpeg_with("", kDqt), packet, Kind::too_large},
      {"packet of the largest size", test::jpeg_with("", kDqt), fits, std::nullopt},
      {"MPF before the change point", test::jpeg_with("", kJfif + kMpf + exif_segment(exif_block()) + kDqt), date,
       Kind::multi_picture},
      {"MPF after an APP0 change point", test::jpeg_with("", kJfif + kMpf + kDqt), date, std::nullopt},
      {"walk error", "\xFF\xD8\xFF\xD9", date, Kind::text},
  };
  for (const auto& c : cases) {
    auto got = rewrite_jpeg_metadata(view(bytes_of(c.jpeg)), c.values);
    if (!c.failure) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      // True for the packet of the largest size and false for the date alone, so the flag follows
      // what was really inserted.
      EXPECT_EQ(got->packet_inserted, c.values.xmp_packet.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, *c.failure) << c.name;
  }
}

}  // namespace
}  // namespace pm::repair
