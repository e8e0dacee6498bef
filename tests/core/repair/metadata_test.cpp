/*
 * Checks how a stored effective date and the facts read from a file become the metadata to write
 * into that file. The first tests pin the text building blocks: the XMP packet, XML escaping, the
 * JPEG extension check and the offset text. The next ones feed hand-made date and fact pairs
 * through metadata_values and compare which fields, values and packet come out. The last ones fill
 * a job database, load the same two structures from it by file id, and pass them on to the
 * planning step.
 */
#include "core/repair/metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "core/base/text.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

// Rows name only the columns they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::repair {
namespace {

using dates::Precision;

// Dereferences the parse result unchecked, so the text must be a date that parses. Use it for
// literals only, not for testing bad input.
dates::DateTime at(const char* text) { return *dates::parse_stored_date_time(text); }

// The comma depends on whether the text so far is empty, so empty elements at the front leave no
// trace: {"", "x"} gives "x", while {"x", "", "y"} gives "x,,y". Where empty elements matter,
// check the size as well.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& f : v) s += (s.empty() ? "" : ",") + f;
  return s;
}

// Relies on the shell's exit status, with all output thrown away. The name goes into the command
// as it is, so pass a plain program name.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// xmllint's verdict on `xml` written to a file of its own.
bool xmllint_accepts(const test::TempDir& dir, const std::string& xml) {
  const auto file = dir.write("packet.xmp", xml);
  // A missing xmllint also gives a non-zero status and would look like a rejection, so callers
  // have to ask have("xmllint") first.
  return std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()) == 0;
}

TEST(XmpPacket, WorkedExampleByteForByte) {
  XmpValues v;
  v.date = "2019-07-04T18:30:05+02:00";
  v.caption = "Beach";
  // Degrees become whole degrees and decimal minutes: 0.8566 * 60 = 51.396 gives "48,51.396000N",
  // and 0.3522 * 60 = 21.132 gives "2,21.132000E". The altitude is a fraction over 100, so 35.2
  // becomes "3520/100".
  v.gps = Position{48.8566, 2.3522, 35.2};
  const std::string expected =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Photo Marmix\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    photoshop:DateCreated=\"2019-07-04T18:30:05+02:00\"\n"
      "    exif:DateTimeOriginal=\"2019-07-04T18:30:05+02:00\"\n"
      "    xmp:CreateDate=\"2019-07-04T18:30:05+02:00\"\n"
      "    exif:GPSLatitude=\"48,51.396000N\"\n"
      "    exif:GPSLongitude=\"2,21.132000E\"\n"
      "    exif:GPSAltitude=\"3520/100\"\n"
      "    exif:GPSAltitudeRef=\"0\">\n"
      "   <dc:description>\n"
      "    <rdf:Alt>\n"
      "     <rdf:li xml:lang=\"x-default\">Beach</rdf:li>\n"
      "    </rdf:Alt>\n"
      "   </dc:description>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n";
  // Whole-text comparison, so attribute order, indentation and the final newline count too. A
  // deliberate change to the layout has to be made in the expected text as well.
  EXPECT_EQ(build_xmp_packet(v), expected);
}

TEST(XmpPacket, AttributesByValue) {
  struct Case {
    const char* name;
    XmpValues values;
    // Fragments to find or not to find in the packet. Where a fragment ends in ">", it also proves
    // that the attribute is the last one in the tag.
    std::vector<std::string> present, absent;
  };
  XmpValues south;
  // The sign moves into the letter or the reference flag and the number is written without it:
  // 0.8688 * 60 = 52.128 gives "33,52.128000S", and -5.0 gives "500/100" with GPSAltitudeRef 1.
  south.gps = Position{-33.8688, -151.2093, -5.0};
  XmpValues month;
  // The date text alone carries its precision. A bare month goes only into DateCreated, while a
  // full day, as in the next value, goes into all three date attributes.
  month.date = "2019-07";
  XmpValues day;
  day.date = "2019-07-04";
  XmpValues titled;
  // The builder keeps outer blanks as given. Trimming belongs to metadata_values, as the caption
  // cases further down show.
  titled.title = "  Trip  ";
  titled.caption = "Sea";
  XmpValues nan_alt;
  // An altitude that is not a number must not cost the file its position: latitude and longitude
  // stay, and both altitude attributes go.
  nan_alt.gps = Position{1.5, 2.5, std::nan("")};
  const Case cases[] = {
      {"south and west, below sea level",
       south,
       {"exif:GPSLatitude=\"33,52.128000S\"", "exif:GPSLongitude=\"151,12.558000W\"", "exif:GPSAltitude=\"500/100\"",
        "exif:GPSAltitudeRef=\"1\">"},
       {}},
      {"month date only in DateCreated", month, {"photoshop:DateCreated=\"2019-07\">"}, {"exif:DateTimeOriginal", "xmp:CreateDate"}},
      {"day date in all three",
       day,
       {"photoshop:DateCreated=\"2019-07-04\"", "exif:DateTimeOriginal=\"2019-07-04\"", "xmp:CreateDate=\"2019-07-04\">"},
       {}},
      {"title before description, blanks kept",
       titled,
       {"<dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">  Trip  </rdf:li>\n    </rdf:Alt>\n   </dc:title>\n"
        "   <dc:description>"},
       {}},
      {"altitude that is not finite left out", nan_alt, {"exif:GPSLongitude=\"2,30.000000E\">"}, {"GPSAltitude"}},
      {"empty packet still complete", XmpValues{}, {"xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n  </rdf:Description>"}, {}},
  };
  for (const auto& c : cases) {
    const std::string packet = build_xmp_packet(c.values);
    for (const auto& p : c.present) EXPECT_NE(packet.find(p), std::string::npos) << c.name << ": " << p << "\n" << packet;
    for (const auto& a : c.absent) EXPECT_EQ(packet.find(a), std::string::npos) << c.name << ": " << a;
    // No input here holds a carriage return, so this checks the line ends the builder itself
    // writes.
    EXPECT_EQ(packet.find('\r'), std::string::npos) << c.name;
  }
}

TEST(XmlEscape, Characters) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Two treatments are kept apart. Characters that decode but that XML 1.0 forbids are dropped,
  // while bytes that do not decode are replaced by U+FFFD. Replacement goes byte by byte: in
  // "\xC3(" only the lead byte is replaced and the bracket survives, and the three bytes of an
  // encoded surrogate give three replacements.
  const Case cases[] = {
      {"entities", "A<B&C>\"'", "A&lt;B&amp;C&gt;&quot;&apos;"},
      {"CR and other controls dropped, tab and LF kept", "a\rb\x01\tc\nd\x7f", "ab\tc\nd\x7f"},
      {"noncharacters U+FFFE and U+FFFF dropped", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"invalid UTF-8 becomes U+FFFD", "a\xC3(b\xFF", "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
      {"encoded surrogate becomes U+FFFD", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"other characters unchanged", "caf\xC3\xA9 \xF0\x9F\x8C\x8A", "caf\xC3\xA9 \xF0\x9F\x8C\x8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.name;
}

TEST(XmpPacket, BrokenCaptionStillWellFormedXml) {
  if (!have("xmllint")) GTEST_SKIP() << "xmllint missing";
  test::TempDir dir;
  StoredEffectiveDate e;
  e.date = at("2019-07-04 18:30:05");
  // Month precision is enough to call for a packet, as is the title below, so the packet this test
  // needs is there.
  e.precision = Precision::month;
  e.caption = std::string("bad \xEF\xBF\xBF and \xC3\x28 and \x01\r & <tag>");
  e.title = std::string("t\xEF\xBF\xBE\xFF");
  const auto v = metadata_values(e, FileFacts{});
  // Must stop the test on failure, because the packet is dereferenced below.
  ASSERT_TRUE(v.xmp_packet);
  EXPECT_TRUE(text::is_valid_utf8(*v.caption));
  // The input held a stray 0xFF, so the repair has already happened in the values, before the
  // packet is escaped. U+FFFE is valid UTF-8 and passes this check; only the escaping keeps it out
  // of the XML.
  EXPECT_TRUE(text::is_valid_utf8(*v.xmp.title));
  EXPECT_TRUE(xmllint_accepts(dir, *v.xmp_packet)) << *v.xmp_packet;
  // The check itself rejects what the escaping prevents.
  EXPECT_FALSE(xmllint_accepts(dir, "<a>\xEF\xBF\xBF</a>"));
}

TEST(JpegExtension, Names) {
  // Case is ignored, but the whole text must match and come without its dot: "JPG" passes, ".jpg"
  // and "jpgx" do not.
  const std::pair<const char*, bool> cases[] = {{"jpg", true}, {"JPG", true}, {"Jpe", true}, {"jpeg", true},
                                                {"jfif", false}, {"", false}, {".jpg", false}, {"jpgx", false}};
  for (const auto& [ext, want] : cases) EXPECT_EQ(is_jpeg_ext(ext), want) << ext;
}

TEST(OffsetText, Minutes) {
  // The sign stands for the whole offset, hours and minutes together: -210 is 3 * 60 + 30 minutes
  // behind, so "-03:30". Zero takes a plus. Hours are padded to two digits but not capped, so 6000
  // gives "+100:00".
  const std::pair<std::int64_t, const char*> cases[] = {
      {120, "+02:00"}, {-210, "-03:30"}, {0, "+00:00"}, {345, "+05:45"}, {-720, "-12:00"}, {6000, "+100:00"}};
  for (const auto& [m, want] : cases) EXPECT_EQ(offset_text(m), want) << m;
}

// One file's decision, as "fields | exif date | digitized | offset | caption | xmp date | packet".
std::string decided(const StoredEffectiveDate& e, const FileFacts& f) {
  // A dash marks an absent value, which keeps it distinct from an empty text. The position is not
  // part of this line and has a test of its own.
  const auto v = metadata_values(e, f);
  return joined(v.fields) + " | " + v.exif_date.value_or("-") + " | " + v.exif_digitized.value_or("-") + " | " +
         v.exif_offset.value_or("-") + " | " + v.caption.value_or("-") + " | " + v.xmp.date.value_or("-") + " | " +
         (v.xmp_packet ? "packet" : "-");
}

TEST(MetadataValues, Decisions) {
  // The zone cases: an offset taken from GPS is written, one taken from EXIF is not, nor is one
  // equal to the offset already in the file. In that last case the XMP date still carries the
  // offset, since it describes the date and not the change.
  struct Case {
    const char* name;
    // Changes the defaults set in the loop below, so each case states only what makes it
    // different.
    std::function<void(StoredEffectiveDate&, FileFacts&)> setup;
    // Starts with " | " when no field is to be written. The cases show a packet for a date coarser
    // than seconds or for a title, but not once the file has XMP. The EXIF date is written in full
    // even for a bare year, so the packet is what carries the coarser precision.
    std::string want;
  };
  // For videos the local date is compared in UTC: 18:30:05 at +120 minutes is 16:30:05, so a
  // QuickTime date of 16:30:06 is close enough, while 16:30:07 and 16:30:03, two seconds off
  // either way, lead to a write. With a clock offset, the digitized date follows only if it
  // equalled the old EXIF date: 17:30:05 is rewritten, 17:30:06 stays.
  const Case cases[] = {
      {"photo without EXIF date gets date and zone",
       [](auto& e, auto&) { e.tz_offset_min = 120; e.tz_source = "gps"; },
       "date,timezone | 2019:07:04 18:30:05 | - | +02:00 | - | 2019-07-04T18:30:05+02:00 | -"},
      {"own EXIF date equal: zone from GPS alone",
       [](auto& e, auto& f) { e.tz_offset_min = 120; e.tz_source = "gps"; f.exif_dto = "2019:07:04 18:30:05"; },
       "timezone | - | - | +02:00 | - | 2019-07-04T18:30:05+02:00 | -"},
      {"zone from EXIF never written",
       [](auto& e, auto& f) { e.tz_offset_min = 120; e.tz_source = "exif"; f.exif_dto = "2019:07:04 18:30:05"; },
       " | - | - | - | - | - | -"},
      {"same offset already in the file",
       [](auto& e, auto& f) { e.tz_offset_min = -210; e.tz_source = "gps"; f.exif_offset = "-03:30"; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05-03:30 | -"},
      {"zone of a day-precise date not written",
       [](auto& e, auto&) { e.tz_offset_min = 120; e.precision = Precision::day; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04 | packet"},
      {"video 1 second from QuickTime UTC keeps its date",
       [](auto& e, auto& f) { f.is_video = true; e.tz_offset_min = 120; e.tz_source = "quicktime"; f.qt_date = at("2019-07-04 16:30:06"); },
       " | - | - | - | - | - | -"},
      {"video 2 seconds away gets a date",
       [](auto& e, auto& f) { f.is_video = true; e.tz_offset_min = 120; e.tz_source = "quicktime"; f.qt_date = at("2019-07-04 16:30:07"); },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05+02:00 | -"},
      {"video 2 seconds away the other way gets a date",
       [](auto& e, auto& f) { f.is_video = true; e.tz_offset_min = 120; e.tz_source = "quicktime"; f.qt_date = at("2019-07-04 16:30:03"); },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05+02:00 | -"},
      {"video without zone and with QuickTime date: no fix, no date",
       [](auto& e, auto& f) { f.is_video = true; f.qt_date = at("2001-01-01 00:00:00"); e.fixes = {"tz_from_gps", ""}; },
       " | - | - | - | - | - | -"},
      {"video without zone: a suggestion writes the date",
       [](auto& e, auto& f) { f.is_video = true; f.qt_date = at("2001-01-01 00:00:00"); e.fixes = {"x", "suggestion"}; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05 | -"},
      {"video without QuickTime date gets its date",
       [](auto&, auto& f) { f.is_video = true; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05 | -"},
      {"clock offset rewrites an equal digitized date",
       [](auto& e, auto& f) { e.fixes = {"clock_offset"}; f.exif_dto = "2019:07:04 17:30:05"; f.exif_digitized = "2019:07:04 17:30:05"; },
       "date | 2019:07:04 18:30:05 | 2019:07:04 18:30:05 | - | - | 2019-07-04T18:30:05 | -"},
      {"clock offset leaves a differing digitized date",
       [](auto& e, auto& f) { e.fixes = {"clock_offset"}; f.exif_dto = "2019:07:04 17:30:05"; f.exif_digitized = "2019:07:04 17:30:06"; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05 | -"},
      {"month precision gets a packet",
       [](auto& e, auto&) { e.precision = Precision::month; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07 | packet"},
      {"year precision text",
       [](auto& e, auto&) { e.precision = Precision::year; e.date = at("0987-01-01 00:00:00"); },
       "date | 0987:01:01 00:00:00 | - | - | - | 0987 | packet"},
      {"month precision but the file has XMP: no second packet",
       [](auto& e, auto& f) { e.precision = Precision::month; f.has_xmp = true; },
       "date | 2019:07:04 18:30:05 | - | - | - | 2019-07 | -"},
      {"caption trimmed, equal to the file's: nothing",
       [](auto& e, auto& f) { e.date.reset(); e.caption = "  Beach  "; f.exif_caption = "Beach"; },
       " | - | - | - | - | - | -"},
      {"caption trimmed and written",
       [](auto& e, auto&) { e.date.reset(); e.caption = "\xE2\x80\x83 Beach \n"; },
       "caption | - | - | - | Beach | - | -"},
      {"title alone gets a packet",
       [](auto& e, auto&) { e.date.reset(); e.title = "Trip"; },
       "title | - | - | - | - | - | packet"},
      {"title alone with XMP: no packet",
       [](auto& e, auto& f) { e.date.reset(); e.title = "Trip"; f.has_xmp = true; },
       "title | - | - | - | - | - | -"},
      {"second precision with title gets a packet",
       [](auto& e, auto&) { e.title = "Trip"; },
       "date,title | 2019:07:04 18:30:05 | - | - | - | 2019-07-04T18:30:05 | packet"},
  };
  for (const auto& c : cases) {
    StoredEffectiveDate e;
    e.date = at("2019-07-04 18:30:05");
    FileFacts f;
    f.ext = "jpg";
    // Runs after the defaults are in place, so a case can also take one away, as those that reset
    // the date do.
    c.setup(e, f);
    EXPECT_EQ(decided(e, f), c.want) << c.name;
  }
}

TEST(MetadataValues, Position) {
  struct Case {
    const char* name;
    std::optional<std::string> gps_from;
    bool file_has_gps;
    bool written;
  };
  // Both conditions must hold: the position came from somewhere other than EXIF, and the file has
  // none yet. A position already in the file is not replaced.
  const Case cases[] = {
      {"from a merged copy into a file without GPS", "merged", false, true},
      {"from EXIF never written, even to a file without GPS", "exif", false, false},
      {"file already has GPS", "takeout_json", true, false},
  };
  for (const auto& c : cases) {
    // No date, caption or title is set, so "gps" is the only field that can turn up.
    StoredEffectiveDate e;
    e.gps = Position{48.8566, 2.3522, 35.2};
    e.gps_from = c.gps_from;
    FileFacts f;
    f.has_gps = c.file_has_gps;
    const auto v = metadata_values(e, f);
    EXPECT_EQ(joined(v.fields), c.written ? "gps" : "") << c.name;
    EXPECT_EQ(v.gps.has_value(), c.written) << c.name;
    EXPECT_EQ(v.xmp.gps.has_value(), c.written) << c.name;
    // A position is put into the XMP values but does not call for a packet by itself.
    EXPECT_FALSE(v.xmp_packet) << c.name;
  }
}

class EnrichmentInputsLoad : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // Has to come first, because the sources are added through the database the base class
    // provides.
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, "/src");
    test::add_source(db_, 2, 2, "/other");
  }
  // A failed ASSERT leaves only this helper. The test is marked as failed but its body runs on, so
  // later failures may just follow from the first one.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }
};

TEST_F(EnrichmentInputsLoad, ParsesRowsAndFacts) {
  const auto photo = test::add_file(db_, {.rel_path = "a.JPG", .ext = "JPG", .exif_dto = "2019-07-04 18:30:05",
                                          .gps_lat = 1.0, .gps_lon = 2.0});
  const auto video = test::add_file(db_, {.rel_path = "v.mov", .kind = "video", .ext = "mov"});
  // Gets no date_effective row, and must therefore be missing from both loaded maps.
  const auto no_row = test::add_file(db_, {.rel_path = "n.jpg"});
  // Gets a complete row under job 2, so it turns up in the result if the load stops filtering by
  // job.
  const auto other_job = test::add_file(db_, {.job_id = 2, .source_id = 2, .rel_path = "o.jpg"});
  // Differs on purpose from the 120 minutes in the effective row, so a mix-up between the file's
  // own offset and the decided one shows.
  exec("UPDATE files SET exif_tz_min=-210, qt_date=NULL WHERE id=" + std::to_string(photo));
  exec("UPDATE files SET qt_date='2019-07-04 16:30:05', exif_dto='bad' WHERE id=" + std::to_string(video));
  // The photo's row is well formed. The video's row holds an unreadable date, an unknown precision
  // and a position of zeros, to show that bad columns fall back one by one and do not fail the
  // load.
  exec("INSERT INTO date_effective(file_id, job_id, date, tz_offset_min, tz_source, precision, fixes, gps_lat, "
       "gps_lon, gps_alt, gps_from, caption, title, body_key) VALUES"
       "(" + std::to_string(photo) + ", 1, '2019-07-04 18:30:05', 120, 'gps', 'month', 'clock_offset,,x', "
       "48.5, 2.5, NULL, 'merged', ' Beach ', 'Trip', 'canon|r5'),"
       "(" + std::to_string(video) + ", 1, 'not a date', NULL, NULL, 'weird', '', 0.0, 0.0, 10.0, NULL, NULL, NULL, NULL),"
       "(" + std::to_string(other_job) + ", 2, '2019-07-04 18:30:05', NULL, NULL, 'second', '', NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL)");

  auto in = load_enrichment_inputs(db_, 1);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->effective.size(), 2u);
  EXPECT_EQ(in->facts.size(), 2u);
  EXPECT_FALSE(in->effective.contains(no_row));
  EXPECT_FALSE(in->effective.contains(other_job));

  const auto& e = in->effective.at(photo);
  EXPECT_EQ(dates::format_date_time(*e.date), "2019-07-04 18:30:05");
  EXPECT_EQ(e.tz_offset_min, 120);
  EXPECT_EQ(e.tz_source, "gps");
  EXPECT_EQ(e.precision, Precision::month);
  EXPECT_EQ(joined(e.fixes), "clock_offset,,x");
  // Needed beside the joined text, which would look the same with an extra empty element in front.
  EXPECT_EQ(e.fixes.size(), 3u);
  EXPECT_EQ(e.gps, (Position{48.5, 2.5, std::nullopt}));
  // Loaded with its blanks; trimming waits until the values are worked out.
  EXPECT_EQ(e.caption, " Beach ");
  EXPECT_EQ(e.body_key, "canon|r5");
  const auto& fp = in->facts.at(photo);
  EXPECT_EQ(fp.ext, "JPG");
  // Stored with dashes but held with colons, the form EXIF uses, so it can be compared directly
  // with the date to be written.
  EXPECT_EQ(fp.exif_dto, "2019:07:04 18:30:05");
  EXPECT_EQ(fp.exif_offset, "-03:30");
  EXPECT_TRUE(fp.has_gps);
  EXPECT_FALSE(fp.is_video);

  const auto& ev = in->effective.at(video);
  EXPECT_FALSE(ev.date);
  // An unknown precision name falls back to second.
  EXPECT_EQ(ev.precision, Precision::second);
  // An empty column loads as one empty text, not as an empty list, so code that reads the fixes
  // must not take a non-empty list as proof that a fix was made.
  EXPECT_EQ(ev.fixes, std::vector<std::string>{""});
  EXPECT_FALSE(ev.gps) << "a position of exactly (0, 0) never loads";
  const auto& fv = in->facts.at(video);
  EXPECT_TRUE(fv.is_video);
  // The text 'bad' does not parse and counts as no EXIF date at all.
  EXPECT_FALSE(fv.exif_dto);
  EXPECT_EQ(dates::format_date_time(*fv.qt_date), "2019-07-04 16:30:05");

  EXPECT_TRUE(plan_file_enrichment(*in, photo));
  // An id without a loaded row gives an empty result from both calls, so callers need not look it
  // up first.
  EXPECT_FALSE(plan_file_enrichment(*in, no_row));
  EXPECT_FALSE(enrichment_values_for_file(*in, no_row));
  // Nothing to write for the video and not a JPEG: not planned.
  EXPECT_FALSE(plan_file_enrichment(*in, video));
}

TEST_F(EnrichmentInputsLoad, DatabaseErrorEndsTheLoad) {
  // Breaks the schema before the load, to show that a failed query comes back as an error and not
  // as an empty result, which would look like a job with nothing to do.
  exec("DROP TABLE date_effective");
  auto in = load_enrichment_inputs(db_, 1);
  // Stops here if the load succeeded, since the error text may only be read after a failure.
  ASSERT_FALSE(in);
  EXPECT_NE(in.error().find("date_effective"), std::string::npos) << in.error();
}

}  // namespace
}  // namespace pm::repair
