/*
 * Feeds hand-built JPEG, TIFF and movie bytes, plus two seed images from disk, through read_media
 * and checks the ScannedFile record it fills. The usual way in is read_bytes, which wraps the
 * bytes as a whole read and passes neither a decode budget nor a fingerprint step. camera supplies
 * EXIF that counts as coming from a real camera, and a test adds the tag it is about. Tests that
 * need a partial or sampled read, or a fingerprint step, call read_media themselves. The JPEG
 * marker walk and the user comment decoder are also called directly, without a record.
 */
#include "core/media/metadata.hpp"

#include <gtest/gtest.h>

#include <span>

#include <fstream>
#include <iterator>

#include "core/base/budget.hpp"
#include "core/media/jpeg_markers.hpp"
#include "core/scan/fingerprint_step.hpp"
#include "tests/support/media_bytes.hpp"

namespace pm::read {
namespace {

using scan::FileKind;
using test::Ifd;
using test::TiffBuilder;

// The defaults suit JPEG photos. Video and HEIC cases pass kind and extension together, because
// read_media chooses its steps from both as well as from the bytes.
scan::ScannedFile read_bytes(const std::string& bytes, FileKind kind = FileKind::photo, std::string_view ext = "jpg") {
  scan::ScannedFile rec;
  read_media(test::whole_read(bytes), ext, kind, nullptr, rec);
  return rec;
}

// The exposure time, 1/200 written as two little-endian 32-bit numbers, is what keeps is_scan
// false for this make and model. A focal length in its place would not, as the scans table further
// down shows.
TiffBuilder camera() {
  TiffBuilder b;
  b.ascii(Ifd::tiff, 271, "Canon").ascii(Ifd::tiff, 272, "EOS R5").raw(Ifd::exif, 33434, 5, 1, test::le32(1) + test::le32(200));
  return b;
}

TEST(ReadMediaJpegStructure, TrailingBytesMpfAndMotionPhoto) {
  const std::string xmp_motion = "<x:xmpmeta xmlns:GCamera=\"x\" GCamera:MotionPhoto=\"1\"></x:xmpmeta>";
  // The explicit length 29 covers the 28 characters of the XMP identifier and its closing NUL.
  // Without it the string would stop before the NUL and the segment would lack the full
  // identifier.
  const std::string app1_xmp = test::jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp_motion);
  const std::string mpf = test::jpeg_segment(0xE2, std::string("MPF\0MM\0*", 8));
  // An absent payload means nothing worth reporting was found; otherwise the names come sorted and
  // joined by commas, whatever order the segments had. Trailing data is judged by its non-zero
  // bytes but reported by its full length: 16 such bytes are tolerated, while 17 followed by 100
  // zeros give trailing:117. The eoi column has three states, and absent is for bytes that are no
  // JPEG.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> payload;
    std::optional<bool> eoi;
  } cases[] = {
      {"clean", test::jpeg_with(""), std::nullopt, true},
      {"16 non-zero bytes after the end", test::jpeg_with("", "", std::string(16, 'x') + std::string(100, '\0')), std::nullopt, true},
      {"17 non-zero bytes count every byte", test::jpeg_with("", "", std::string(17, 'x') + std::string(100, '\0')),
       "trailing:117", true},
      {"zero bytes alone", test::jpeg_with("", "", std::string(5000, '\0')), std::nullopt, true},
      {"mpf and motion photo", test::jpeg_with("", app1_xmp + mpf), "motion_photo,mpf", true},
      {"all three sorted", test::jpeg_with("", mpf + app1_xmp, std::string(20, 'z')),
       "motion_photo,mpf,trailing:20", true},
      {"cut before the end marker", test::jpeg_with("").substr(0, test::jpeg_with("").size() - 2), std::nullopt, false},
      {"not a JPEG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = read_bytes(c.bytes);
    EXPECT_EQ(rec.embedded_payload, c.payload);
    EXPECT_EQ(rec.ends_with_eoi, c.eoi);
  }
  // The end marker in a head that is not the whole file is not a clean end.
  scan::FileRead partial = test::whole_read(test::jpeg_with(""));
  // The head still ends in the end marker, but the file now claims 100 bytes more than the head
  // holds, so that marker says nothing about the real end.
  partial.size += 100;
  scan::ScannedFile rec;
  read_media(partial, "jpg", FileKind::photo, nullptr, rec);
  EXPECT_EQ(rec.ends_with_eoi, false);
}

TEST(ReadMediaMarkerWalk, FillBytesScansAndTruncation) {
  // After the start marker at offsets 0 and 1, the FF bytes at 2 and 3 are fill. The FF at 4
  // belongs to the end marker, so the walk must report 4 and not the first FF it met.
  std::string fill = "\xFF\xD8\xFF\xFF\xFF\xD9";
  const struct {
    const char* name;
    std::string bytes;
    // Offset of the FF byte of the end marker, which is why a file ending in that marker gives its
    // size minus 2. Absent when the walk breaks off before reaching one.
    std::optional<std::uint64_t> eoi;
  } cases[] = {
      {"fill bytes", fill, 4},
      {"segment length past the end", "\xFF\xD8\xFF\xE0\x10\x00" + std::string(4, 'a'), std::nullopt},
      {"marker cut after FF", "\xFF\xD8\xFF", std::nullopt},
      {"garbage instead of a marker", "\xFF\xD8\x00\x00\xFF\xD9", std::nullopt},
      {"restart and stuffing inside a scan", test::jpeg_with(""), test::jpeg_with("").size() - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(jpeg::jpeg_marker_walk(s).eoi, c.eoi);
  }
}

TEST(ReadMediaBurst, MakerNoteThenXmpAttributes) {
  // The text offset counts from the start of the note: 14 header bytes, 2 for the entry count and
  // 12 for the single entry make 28.
  auto maker_note = [](std::string burst) {
    // Apple iOS header, MM, one ASCII entry 0x000B with its text at offset 28.
    std::string m = std::string("Apple iOS\0\0\x01MM", 14) + test::be16(1);
    m += test::be16(0x000B) + test::be16(2) + test::be32(std::uint32_t(burst.size())) + test::be32(28);
    return m + burst;
  };
  // Builds a photo that holds the maker note in each case and adds an XMP segment only when
  // attributes are given, so the result shows which source wins.
  auto with = [&](std::string xmp) {
    TiffBuilder b = camera();
    b.undefined(Ifd::exif, 37500, maker_note("BURST-A-FROM-NOTE"));
    std::string seg;
    if (!xmp.empty()) seg = test::jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta " + xmp + "></x:xmpmeta>");
    return read_bytes(test::jpeg_with(b.build(), seg)).burst_id;
  };
  EXPECT_EQ(with(""), "BURST-A-FROM-NOTE");
  // XMP overrides the maker note, and BurstID in turn overrides BurstUUID.
  EXPECT_EQ(with("a:BurstUUID=\"B\""), "B");
  EXPECT_EQ(with("a:BurstUUID=\"B\" a:BurstID=\"C\""), "C");
  // An attribute that is present but empty still wins, so the result is an empty string and not an
  // absent value.
  EXPECT_EQ(with("a:BurstUUID=\"B\" a:BurstID=\"\""), "");
  // A value without its closing quote does not count as found, which leaves the maker note in
  // force.
  EXPECT_EQ(with("a:BurstID=\"unclosed"), "BURST-A-FROM-NOTE");
}

TEST(ReadMediaMakerNote, AppleEntriesAndBounds) {
  // Lays out the fixed header, then the entries, then the longer texts. The count is a separate
  // argument so that a case can claim more entries than it writes.
  auto note = [](std::vector<std::tuple<std::uint16_t, std::uint16_t, std::string>> entries, std::uint16_t count) {
    std::string m = std::string("Apple iOS\0\0\x01MM", 14) + test::be16(count);
    std::string data;
    // Start of the text area: 16 bytes of header and count plus 12 per entry. With two entries
    // that is 40, so after the 9 bytes of "first-one" the second text gets offset 49.
    const std::uint32_t data_at = std::uint32_t(16 + 12 * entries.size());
    for (auto& [tag, type, text] : entries) {
      m += test::be16(tag) + test::be16(type) + test::be32(std::uint32_t(text.size()));
      // As in TIFF, a value of up to 4 bytes sits in the entry itself, padded with zeros; a longer
      // one is replaced by its offset.
      if (text.size() <= 4) {
        m += text + std::string(4 - text.size(), '\0');
      } else {
        m += test::be32(data_at + std::uint32_t(data.size()));
        data += text;
      }
    }
    return m + data;
  };
  // Entries are read in order and the last one with the tag decides, even when it is empty and so
  // clears an earlier id. A count of 60000 must not lose the entry that is really there. A wrong
  // type, header or byte order mark, or a note too short for its header, gives no id.
  const struct {
    const char* name;
    std::string note;
    std::optional<std::string> live;
  } cases[] = {
      {"inline text", note({{0x0011, 2, "abc"}}, 1), "abc"},
      {"text by offset", note({{0x0011, 2, "CONTENT-ID-1234"}}, 1), "CONTENT-ID-1234"},
      {"last entry decides", note({{0x0011, 2, "first-one"}, {0x0011, 2, "second-one"}}, 2), "second-one"},
      {"empty last entry clears", note({{0x0011, 2, "first-one"}, {0x0011, 2, std::string("\0\0", 2)}}, 2), std::nullopt},
      {"not ASCII", note({{0x0011, 7, "abc"}}, 1), std::nullopt},
      {"count beyond the entries", note({{0x0011, 2, "abc"}}, 60000), "abc"},
      {"wrong header", "Apple iOX" + note({{0x0011, 2, "abc"}}, 1).substr(9), std::nullopt},
      {"little-endian mark", [&] { auto n = note({{0x0011, 2, "abc"}}, 1); n[12] = 'I'; n[13] = 'I'; return n; }(),
       std::nullopt},
      {"too short", std::string("Apple iOS\0", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b = camera();
    b.undefined(Ifd::exif, 37500, c.note);
    EXPECT_EQ(read_bytes(test::jpeg_with(b.build())).live_photo_id, c.live);
  }
  // An offset pointing past the note.
  std::string bad = note({{0x0011, 2, "CONTENT-ID-1234"}}, 1);
  // Skips the 16 bytes before the entry, then its tag, type and count (2 + 2 + 4), to overwrite
  // the offset. With 5000 it points far outside the note, and the id must be absent.
  bad.replace(16 + 8, 4, test::be32(5000));
  TiffBuilder b = camera();
  b.undefined(Ifd::exif, 37500, bad);
  EXPECT_EQ(read_bytes(test::jpeg_with(b.build())).live_photo_id, std::nullopt);
}

TEST(UserComment, HeadersByteOrderTrimAndLength) {
  // The first 8 bytes name the encoding. The UTF-16 rows carry no byte order mark, so the order
  // has to come from the text bytes. D8 3D DE 00 read big-endian is the pair D83D DE00, which is
  // U+1F600 and becomes four UTF-8 bytes. A lone surrogate or invalid byte turns into U+FFFD. The
  // limit of 64 counts characters: 70 two-byte letters are cut to 64 letters, which is 128 bytes.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> out;
  } cases[] = {
      {"UTF-16 little-endian", std::string("UNICODE\0H\0i\0", 12), "Hi"},
      {"UTF-16 big-endian", std::string("UNICODE\0\0H\0i", 12), "Hi"},
      {"odd final byte ignored", std::string("UNICODE\0H\0i\0!", 13), "Hi"},
      {"unpaired surrogate", std::string("UNICODE\0\x41\x00\x00\xD8", 12), "A\xEF\xBF\xBD"},
      {"surrogate pair", std::string("UNICODE\0\xD8\x3D\xDE\x00", 12), "\xF0\x9F\x98\x80"},
      {"ASCII header", std::string("ASCII\0\0\0  hello  ", 17), "hello"},
      {"zeros header, invalid UTF-8", std::string(8, '\0') + "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"only blanks and NULs", std::string("ASCII\0\0\0   \0\0 ", 14), std::nullopt},
      {"shorter than a header", "Hey", "Hey"},
      {"100 characters cut to 64", "ASCII\0\0\0" + std::string(100, 'c'), std::string(64, 'c')},
      {"64 characters, not bytes", std::string("ASCII\0\0\0", 8) + [] { std::string s; for (int i = 0; i < 70; ++i) s += "\xc3\xa9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_user_comment(c.bytes), c.out);
  }
  TiffBuilder b = camera();
  b.ascii(Ifd::exif, 37510, "ASCII\0\0\0note");  // an Ascii value: its first component
  EXPECT_EQ(read_bytes(test::jpeg_with(b.build())).user_comment, "ASCII");
}

TEST(ReadMediaExif, FieldsFromTheThreeDirectories) {
  // Width and height are given in two directories with different values, so the expectations below
  // show which source was used for each.
  TiffBuilder b;
  b.ascii(Ifd::tiff, 271, "Apple ").ascii(Ifd::tiff, 272, "iPhone 12").short_(Ifd::tiff, 274, 6)
      .long_(Ifd::tiff, 256, 4000).long_(Ifd::tiff, 257, 3000)
      .rational(Ifd::exif, 40962, {{4032, 1}})  // a Rational pixel size is ignored
      .short_(Ifd::exif, 40963, 3024)
      .ascii(Ifd::exif, 36867, "2021:07:04 18:30:05").ascii(Ifd::exif, 36868, "2021:07:04 18:30:06")
      .ascii(Ifd::exif, 36881, "+02:00").ascii(Ifd::exif, 42033, "SN123")
      .raw(Ifd::exif, 33437, 5, 1, test::le32(18) + test::le32(10))
      .rational(Ifd::gps, 2, {{48, 1}, {51, 1}, {0, 1}}).ascii(Ifd::gps, 1, "N")
      .rational(Ifd::gps, 4, {{2, 1}, {21, 1}, {0, 1}}).ascii(Ifd::gps, 3, "W")
      .rational(Ifd::gps, 6, {{35, 1}}).raw(Ifd::gps, 5, 1, 1, "\x01");
  const auto rec = read_bytes(test::jpeg_with(b.build()));
  EXPECT_EQ(rec.has_exif, true);
  EXPECT_EQ(rec.make, "Apple");
  EXPECT_EQ(rec.model, "iPhone 12");
  EXPECT_EQ(rec.serial, "SN123");
  EXPECT_EQ(rec.orientation, 6u);
  // The EXIF width is a Rational and is passed over, leaving 4000 from the TIFF directory. The
  // EXIF height is a Short and wins over the TIFF value of 3000.
  EXPECT_EQ(rec.width, 4000u);
  EXPECT_EQ(rec.height, 3024u);
  EXPECT_EQ(rec.exif_dto, "2021-07-04 18:30:05");
  EXPECT_EQ(rec.exif_digitized, "2021-07-04 18:30:06");
  EXPECT_EQ(rec.exif_tz_min, 120);
  ASSERT_TRUE(rec.gps);
  // Degrees, minutes and seconds are combined as 48 + 51/60 = 48.85 and 2 + 21/60 = 2.35. The W
  // reference makes the longitude negative, and altitude reference 1 does the same for the 35
  // metres.
  EXPECT_NEAR(rec.gps->lat, 48.85, 1e-9);
  EXPECT_NEAR(rec.gps->lon, -2.35, 1e-9);
  EXPECT_EQ(rec.gps->alt, -35.0);
  EXPECT_TRUE(rec.gps->in_range());
  EXPECT_FALSE(rec.is_scan);
  // Tag 33437 is the sole exposure value in this file, so it is enough by itself both for this
  // flag and to keep is_scan false.
  EXPECT_EQ(rec.camera_exposure, true);
}

TEST(ReadMediaExif, OffsetsScansPositionsAndKinds) {
  // Starts from a make alone, with no exposure data, so each edit decides what else the record can
  // contain.
  auto with = [](auto edit, FileKind kind = FileKind::photo) {
    TiffBuilder b;
    b.ascii(Ifd::tiff, 271, "Canon");
    edit(b);
    return read_bytes(test::jpeg_with(b.build()), kind);
  };
  // An offset in 36881 that cannot be parsed still blocks the fallback to 36880. A blank one
  // counts as missing, so the next check gets 60 from 36880.
  EXPECT_EQ(with([](TiffBuilder& b) { b.ascii(Ifd::exif, 36881, "bogus").ascii(Ifd::exif, 36880, "+01:00"); }).exif_tz_min,
            std::nullopt);
  EXPECT_EQ(with([](TiffBuilder& b) { b.ascii(Ifd::exif, 36881, "  ").ascii(Ifd::exif, 36880, "+01:00"); }).exif_tz_min, 60);
  EXPECT_EQ(with([](TiffBuilder& b) { b.ascii(Ifd::exif, 36867, "0000:00:00 00:00:00"); }).exif_dto, std::nullopt);

  // The two flags are not opposites. A scanner model is a scan even with an exposure time, and a
  // focal length alone sets camera_exposure without clearing is_scan.
  const struct {
    const char* name;
    std::string make, model;
    bool exposure, focal;
    bool is_scan, camera_exposure;
  } scans[] = {
      {"EPSON without exposure", "EPSON", "", false, false, true, false},
      {"CanoScan through the model", "Canon", "CanoScan 9000F", true, false, true, true},
      {"camera", "Canon", "EOS R5", true, false, false, true},
      {"no exposure but focal length", "Canon", "EOS R5", false, true, true, true},
  };
  for (const auto& c : scans) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    b.ascii(Ifd::tiff, 271, c.make);
    // An empty model writes no tag at all, so the EPSON row tests a missing model and not a blank
    // one.
    if (!c.model.empty()) b.ascii(Ifd::tiff, 272, c.model);
    if (c.exposure) b.raw(Ifd::exif, 33434, 5, 1, test::le32(1) + test::le32(100));
    if (c.focal) b.raw(Ifd::exif, 37386, 5, 1, test::le32(50) + test::le32(1));
    const auto rec = read_bytes(test::jpeg_with(b.build()));
    EXPECT_EQ(rec.is_scan, c.is_scan);
    EXPECT_EQ(rec.camera_exposure, c.camera_exposure);
  }

  // Longitude missing: no position. Out of range: kept, flagged.
  EXPECT_FALSE(with([](TiffBuilder& b) { b.rational(Ifd::gps, 2, {{48, 1}, {0, 1}, {0, 1}}); }).gps);
  const auto far = with([](TiffBuilder& b) {
    b.rational(Ifd::gps, 2, {{120, 1}, {0, 1}, {0, 1}}).rational(Ifd::gps, 4, {{2, 1}, {0, 1}, {0, 1}});
  });
  ASSERT_TRUE(far.gps);
  // With no reference tags the coordinates stay positive. The impossible latitude is kept as read,
  // and callers have to ask in_range before relying on it.
  EXPECT_EQ(far.gps->lat, 120.0);
  EXPECT_FALSE(far.gps->in_range());
  EXPECT_FALSE(far.gps->alt);

  // Video and sidecar never get EXIF; no EXIF block at all gives false flags.
  const auto video = with([](TiffBuilder&) {}, FileKind::video);
  // Absent means EXIF was not looked for, while the false for the bare photo below means it was
  // looked for and not found.
  EXPECT_EQ(video.has_exif, std::nullopt);
  EXPECT_EQ(video.make, std::nullopt);
  EXPECT_EQ(video.ends_with_eoi, true);  // the JPEG structure still applies
  const auto bare = read_bytes(test::jpeg_with(""));
  EXPECT_EQ(bare.has_exif, false);
  EXPECT_EQ(bare.camera_exposure, false);
  EXPECT_FALSE(bare.is_scan);
}

TEST(CaptureId, FieldsConditionsAndNormalisation) {
  // Adds a valid capture date up front, so the edits vary the other conditions. A test of the date
  // itself cannot use this helper.
  auto id = [](auto edit) {
    TiffBuilder b;
    b.ascii(Ifd::exif, 36867, "2021:07:04 18:30:05");
    edit(b);
    return read_bytes(test::jpeg_with(b.build())).capture_id;
  };
  const auto base = [](TiffBuilder& b) { b.ascii(Ifd::tiff, 271, "Apple").ascii(Ifd::tiff, 272, "iPhone 12"); };
  // An id needs a date, a make or model, and either a sub-second or an image unique id. Make,
  // model and date alone could be shared by different shots, and the serial number in the next
  // check does not change that.
  EXPECT_EQ(id(base), std::nullopt);
  EXPECT_EQ(id([&](TiffBuilder& b) { base(b); b.ascii(Ifd::exif, 42033, "SN1"); }), std::nullopt);
  const auto with_subsec = id([&](TiffBuilder& b) { base(b); b.ascii(Ifd::exif, 37521, "123"); });
  ASSERT_TRUE(with_subsec);
  // Half of a 32-byte digest, written as lower-case hex.
  EXPECT_EQ(with_subsec->size(), 32u);
  EXPECT_EQ(with_subsec->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Trailing blanks and NULs in the make hash as the trimmed text.
  EXPECT_EQ(id([&](TiffBuilder& b) {
              b.ascii(Ifd::tiff, 271, std::string("Apple  \0\0", 9)).ascii(Ifd::tiff, 272, "iPhone 12");
              b.ascii(Ifd::exif, 37521, "123");
            }),
            with_subsec);
  // The zone takes part.
  EXPECT_NE(id([&](TiffBuilder& b) { base(b); b.ascii(Ifd::exif, 37521, "123").ascii(Ifd::exif, 36881, "+02:00"); }),
            with_subsec);
  // A model without a make is enough, and tag 42016 can take the place of the sub-second.
  EXPECT_TRUE(id([&](TiffBuilder& b) { b.ascii(Ifd::tiff, 272, "X"); b.ascii(Ifd::exif, 42016, "U1"); }));
  EXPECT_EQ(id([&](TiffBuilder& b) { b.ascii(Ifd::exif, 37521, "123"); }), std::nullopt);  // no make or model
  TiffBuilder blank_date;
  blank_date.ascii(Ifd::tiff, 271, "Apple").ascii(Ifd::exif, 36867, "   ").ascii(Ifd::exif, 37521, "1");
  EXPECT_EQ(read_bytes(test::jpeg_with(blank_date.build())).capture_id, std::nullopt);
}

TEST(CaptureId, KnownDigestOfTheFieldLayout) {
  // make "Apple", model absent, date, sub-second "5", nothing else: the hash
  // input is "pm-capture-1\0Apple\0\0<date>\0" "5\0\0\0\0\0".
  TiffBuilder b;
  // Comparing ids with each other would not notice a changed prefix, field order or separator,
  // since both sides would change together. The fixed digest does notice.
  b.ascii(Ifd::tiff, 271, "Apple").ascii(Ifd::exif, 36867, "2021:07:04 18:30:05").ascii(Ifd::exif, 37521, "5");
  const auto got = read_bytes(test::jpeg_with(b.build())).capture_id;
  ASSERT_TRUE(got);
  // Computed independently with b3sum over the bytes above.
  EXPECT_EQ(*got, "3c632212706f56b3c60e5cad8056f790");
}

TEST(ReadMedia, StepsByKindAndContent) {
  // Static so that the lambda can count without capturing anything. It outlives each row and is
  // reset before every call.
  static int calls = 0;
  const FingerprintStep count = [](const scan::FileRead&, DecodeBudget*, scan::ScannedFile&) { ++calls; };
  const std::string jpeg = test::jpeg_with("");
  // The step runs for a whole JPEG photo even under a png extension. It is held back for heic, for
  // video and when the head is not the complete file.
  const struct {
    const char* name;
    std::string bytes;
    FileKind kind;
    const char* ext;
    bool whole;
    int calls;
  } cases[] = {
      {"jpeg photo", jpeg, FileKind::photo, "jpg", true, 1},
      {"png named by content", jpeg, FileKind::photo, "png", true, 1},
      {"heic is not decoded here", jpeg, FileKind::photo, "heic", true, 0},
      {"partial head", jpeg, FileKind::photo, "jpg", false, 0},
      {"video", jpeg, FileKind::video, "jpg", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    auto r = test::whole_read(c.bytes);
    if (!c.whole) r.size += 10;
    scan::ScannedFile rec;
    read_media(r, c.ext, c.kind, nullptr, rec, count);
    EXPECT_EQ(calls, c.calls);
    // Size and hash are copied whether or not the step ran.
    EXPECT_EQ(rec.size, r.size);
    EXPECT_EQ(rec.blake3, r.blake3);
  }
}

TEST(ReadMedia, VideosReadTheirMovieBox) {
  const std::string mp4 = test::box("ftyp", "isom") +
                          test::box("moov", test::mvhd(test::mac_time(2023, 5, 5)) +
                                                test::qt_meta({{"com.apple.quicktime.creationdate", "2023-05-05T02:00:00+0200"},
                                                               {"com.apple.quicktime.make", "Apple"}}));
  const auto rec = read_bytes(mp4, FileKind::video, "mp4");
  // The movie header holds this UTC time, and the creation date key names the same moment as 02:00
  // at +02:00. The key also supplies the zone of 120 minutes.
  EXPECT_EQ(rec.qt_date, "2023-05-05 00:00:00");
  EXPECT_EQ(rec.qt_tz_min, 120);
  EXPECT_EQ(rec.make, "Apple");
  EXPECT_EQ(rec.has_exif, std::nullopt);
  // A sampled read reads only the moov payload it carries.
  scan::FileRead sampled = test::whole_read(mp4);
  // Without the full hash and with a light key this is a sampled read. The head still contains the
  // movie box, yet no date may be taken from it.
  sampled.blake3.reset();
  sampled.light_key = "t" + std::string(64, '0');
  scan::ScannedFile none;
  read_media(sampled, "mp4", FileKind::video, nullptr, none);
  EXPECT_EQ(none.qt_date, std::nullopt);
  EXPECT_EQ(none.light_key, sampled.light_key);
  // Just the contents of the box, without its own size and type header.
  const std::string moov_payload = test::mvhd(test::mac_time(2023, 5, 5));
  sampled.moov = scan::Bytes(moov_payload.begin(), moov_payload.end());
  scan::ScannedFile some;
  read_media(sampled, "mp4", FileKind::video, nullptr, some);
  EXPECT_EQ(some.qt_date, "2023-05-05 00:00:00");
  // A HEIC photo is no movie.
  const auto heic = read_bytes(test::box("ftyp", "heic") + test::box("moov", test::mvhd(test::mac_time(2023, 5, 5))),
                               FileKind::photo, "heic");
  EXPECT_EQ(heic.qt_date, std::nullopt);
}

}  // namespace
}  // namespace pm::read

namespace pm::read {
namespace {

TEST(ReadMedia, FingerprintStepFillsDecodedFields) {
  for (const char* name : {"tagged.png", "tagged.jpg"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(PM_SOURCE_DIR) + "/tests/fuzz/seeds/exif/" + name, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A seed that cannot be opened reads as empty, so this stops with a clear failure before the
    // decoder is involved.
    ASSERT_FALSE(bytes.empty());
    DecodeBudget budget(64 << 20);
    scan::ScannedFile rec;
    // Drops the 7 characters of "tagged." and leaves the extension.
    const std::string ext = std::string(name).substr(7);
    read_media(test::whole_read(bytes), ext, scan::FileKind::photo, &budget, rec, fingerprint_step);
    EXPECT_EQ(rec.has_exif, true);
    EXPECT_EQ(rec.decode_ok, true);
    ASSERT_TRUE(rec.phash);
    EXPECT_EQ(rec.phash->size(), 32u);
    EXPECT_TRUE(rec.signature);
    EXPECT_TRUE(rec.width && rec.height);
    // Whatever the decoder reserved from the budget must be given back by the time read_media
    // returns.
    EXPECT_EQ(budget.in_flight(), 0u);
  }
}

}  // namespace
}  // namespace pm::read
