/*
 * Checks the reader of ISO and QuickTime box files on small byte strings built in memory. The
 * cases follow the order in which a movie is read: recognise the brand, walk the boxes, find moov
 * in the parts of the file held in memory, then take date, zone, make, model and identifier from
 * its contents. Malformed sizes and counts run through the tables; they must end a walk or drop a
 * value while earlier results remain.
 */
#include "core/media/bmff.hpp"

#include <gtest/gtest.h>

#include "core/dates/date_time.hpp"
#include "tests/support/media_bytes.hpp"

namespace pm::bmff {
namespace {

using test::box;
using test::box64;
using test::mac_time;
using test::mvhd;
using test::qt_meta;

// A view without a copy: the string must outlive it. A temporary passed here lasts just until the
// end of the full expression, long enough for a direct call.
ByteSpan span(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The box size of 20 is larger than the bytes given, so the answer rests on the ftyp mark and the
// brand after it. The still image brands are refused, while ftyp with the brand cut off counts as
// a movie.
TEST(IsIsobmffBrand, MoviesAgainstStills) {
  const struct {
    std::string head;
    bool movie;
  } cases[] = {
      {test::be32(20) + "ftypisom", true},     {test::be32(20) + "ftypmp42", true},
      {test::be32(20) + "ftypqt  ", true},     {test::be32(20) + "ftypheic", false},
      {test::be32(20) + "ftypheix", false},    {test::be32(20) + "ftypmif1", false},
      {test::be32(20) + "ftypavif", false},    {test::be32(20) + "ftyp", true},
      {test::be32(20) + "moov", false},
      {"ftyp", false},                         {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(is_isobmff_brand(span(c.head)), c.movie);
  }
}

// A box with an impossible size ends the list, but the boxes before it are kept. Sizes include the
// header: 8 bytes normally, 16 with a 64-bit size, so a 64-bit size of 8 is too small and an
// ordinary 5 as well.
TEST(ListBoxes, SizeRulesEndTheLevel) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> types;
  } cases[] = {
      {"two boxes", box("free", "ab") + box("skip", ""), {"free", "skip"}},
      {"size 0 runs to the end", test::be32(0) + "free" + "xyz", {"free"}},
      {"64-bit size", box64("moov", "abc") + box("free", ""), {"moov", "free"}},
      {"64-bit size below 16", test::be32(1) + "moov" + test::be64(8) + "........", {}},
      {"64-bit size cut off", test::be32(1) + "moov" + "abc", {}},
      {"huge 64-bit size", test::be32(1) + "moov" + test::be64(UINT64_MAX), {}},
      {"size below 8", box("free", "") + test::be32(5) + "free", {"free"}},
      {"past the end", box("free", "") + test::be32(100) + "free", {"free"}},
      {"trailing bytes shorter than a header", box("free", "") + "abc", {"free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& b : list_boxes(span(c.bytes))) {
      // The type is a number with its first letter in the top byte: 0x66726565 gives 'f', 'r',
      // 'e', 'e'.
      const char t[4] = {char(b.type >> 24), char(b.type >> 16), char(b.type >> 8), char(b.type)};
      got.emplace_back(t, 4);
    }
    EXPECT_EQ(got, c.types);
  }
}

// Puts the fields under test into one line with "-" for an unset one, so a case also shows values
// that were set by mistake.
std::string describe(const scan::ScannedFile& r) {
  auto o = [](const auto& v) -> std::string {
    // The type is looked at inside decltype, which does not evaluate *v, so an empty optional is
    // fine. The branch must be constexpr because std::to_string does not compile for a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return v ? *v : "-";
    else return v ? std::to_string(*v) : "-";
  };
  return "date=" + o(r.qt_date) + " tz=" + o(r.qt_tz_min) + " make=" + o(r.make) + " model=" + o(r.model) +
         " live=" + o(r.live_photo_id);
}

// Dates are stored in UTC with the zone apart: 02:00 at +0200 becomes 00:00 and tz=120. Boxes take
// effect in file order, so a header with time 0 after the keys clears the date but leaves the
// zone. A key without an offset or shorter than 19 bytes gives neither.
TEST(ReadQuicktimeMeta, MovieHeaderKeysAndOrder) {
  const std::string key_date = "com.apple.quicktime.creationdate";
  // Midnight of 5 May in the header is the same instant as 02:00 at +0200 in the key, so header
  // and key agree in the cases that use both.
  const std::string mvhd_may5 = mvhd(mac_time(2023, 5, 5));
  const struct {
    const char* name;
    std::string moov;
    const char* out;
  } cases[] = {
      {"header time with zone from the key",
       mvhd_may5 + qt_meta({{key_date, "2023-05-05T02:00:00+0200"}}),
       "date=2023-05-05 00:00:00 tz=120 make=- model=- live=-"},
      {"header time 0: the key gives the date", mvhd(0) + qt_meta({{key_date, "2023-05-05T02:00:00+0200"}}),
       "date=2023-05-05 00:00:00 tz=120 make=- model=- live=-"},
      {"meta before a header of time 0 clears the date",
       qt_meta({{key_date, "2023-05-05T02:00:00+0200"}}) + mvhd(0), "date=- tz=120 make=- model=- live=-"},
      {"header in 1980", mvhd(mac_time(1980, 1, 1)), "date=- tz=- make=- model=- live=-"},
      {"header in 1980 then a key", mvhd(mac_time(1980, 1, 1)) + qt_meta({{key_date, "2023-05-05T02:00:00+02:00"}}),
       "date=2023-05-05 00:00:00 tz=120 make=- model=- live=-"},
      {"header far in the future", mvhd(mac_time(2090, 1, 1)), "date=- tz=- make=- model=- live=-"},
      {"version 1 header", mvhd(mac_time(2023, 5, 5, 1, 2, 3), 1), "date=2023-05-05 01:02:03 tz=- make=- model=- live=-"},
      {"version 1 header beyond year 9999", mvhd(0x7FFFFFFFFFFFFFFFull, 1), "date=- tz=- make=- model=- live=-"},
      {"version 1 header with the top bit", mvhd(0x8000000000000001ull, 1), "date=- tz=- make=- model=- live=-"},
      {"key without an offset", qt_meta({{key_date, "2023-05-05T02:00:00"}}), "date=- tz=- make=- model=- live=-"},
      {"key shorter than 19 bytes", qt_meta({{key_date, "2023-05-05T02:00"}}), "date=- tz=- make=- model=- live=-"},
      {"first make and model win, last identifier wins",
       qt_meta({{"com.apple.quicktime.make", "Apple"}, {"com.apple.quicktime.make", "Other"},
                {"com.apple.quicktime.model", "iPhone 12"},
                {"com.apple.quicktime.content.identifier", "A"},
                {"com.apple.quicktime.content.identifier", "B"}}),
       "date=- tz=- make=Apple model=iPhone 12 live=B"},
      {"ISO meta form", qt_meta({{"com.apple.quicktime.make", "Apple"}}, true), "date=- tz=- make=Apple model=- live=-"},
      {"short mvhd", box("mvhd", std::string(5, '\0')), "date=- tz=- make=- model=- live=-"},
      {"empty meta", box("meta", ""), "date=- tz=- make=- model=- live=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per case, because values already present influence the result, as the check
    // after the loop shows.
    scan::ScannedFile rec;
    read_quicktime_meta(span(c.moov), rec);
    EXPECT_EQ(describe(rec), c.out);
  }
  scan::ScannedFile from_exif;
  // A make set earlier, for example from EXIF, is not overwritten by the movie's own key.
  from_exif.make = "Canon";
  read_quicktime_meta(span(qt_meta({{"com.apple.quicktime.make", "Apple"}})), from_exif);
  EXPECT_EQ(from_exif.make, "Canon");
}

TEST(ReadQuicktimeMeta, MalformedKeysAndItemsAreSkipped) {
  // keys payload of 12 bytes: no keys, so the item is skipped.
  const std::string short_keys = box("meta", box("hdlr", std::string(24, '\0')) + box("keys", std::string(12, '\0')) +
                                                 box("ilst", box(std::string("\0\0\0\1", 4), box("data", test::be32(1) + test::be32(0) + "Apple"))));
  // Index 0 and an index beyond the key count, then a non-UTF-8 type indicator.
  const std::string keys = test::be32(0) + test::be32(1) + test::be32(8 + 24) + "mdta" + "com.apple.quicktime.make";
  // Item indexes count from 1 and there is one key, so 0 and 2 name nothing. Index 1 is valid, but
  // its value has type 21, while text is marked with 1. The key is the make, so accepting one of
  // the three would show in the record.
  const std::string bad_items =
      box("meta", box("hdlr", std::string(24, '\0')) + box("keys", keys) +
                      box("ilst", box(std::string("\0\0\0\0", 4), box("data", test::be32(1) + test::be32(0) + "Zero")) +
                                      box(std::string("\0\0\0\2", 4), box("data", test::be32(1) + test::be32(0) + "Two")) +
                                      box(std::string("\0\0\0\1", 4), box("data", test::be32(21) + test::be32(0) + "Bin"))));
  // A key entry claiming more bytes than the box holds ends the entries.
  const std::string long_key = test::be32(0) + test::be32(1) + test::be32(1000) + "mdta" + "x";
  // The third input says its key entry is 1000 bytes long while one byte of name follows, so the
  // entry has to be dropped without reading beyond the box.
  for (const std::string& moov : {short_keys, bad_items, box("meta", box("hdlr", std::string(24, '\0')) + box("keys", long_key))}) {
    scan::ScannedFile rec;
    read_quicktime_meta(span(moov), rec);
    EXPECT_EQ(describe(rec), "date=- tz=- make=- model=- live=-");
  }
}

TEST(ReadQuicktimeMeta, ManyItemsNamingOneLongKeyStayCheap) {
  // One key of 1 MiB and 20,000 items naming it: values keep the key's
  // index, so memory stays near the input's size.
  const std::string long_key(1 << 20, 'k');
  // An entry's size counts its own 8 bytes of size and namespace, here 1,048,584 in all.
  const std::string keys = test::be32(0) + test::be32(1) + test::be32(std::uint32_t(8 + long_key.size())) + "mdta" + long_key;
  std::string items;
  // An item takes 25 bytes, about 500 KB together. A copy of the key per item would need 20,000
  // MiB, nearly 20 GiB.
  for (int i = 0; i < 20000; ++i) items += box(std::string("\0\0\0\1", 4), box("data", test::be32(1) + test::be32(0) + "v"));
  const std::string moov = box("meta", box("hdlr", std::string(24, '\0')) + box("keys", keys) + box("ilst", items));
  scan::ScannedFile rec;
  read_quicktime_meta(span(moov), rec);
  EXPECT_EQ(describe(rec), "date=- tz=- make=- model=- live=-");
}

TEST(FindMoov, TopLevelWalkOverHeadAndTail) {
  const std::string moov = box("moov", mvhd(mac_time(2023, 5, 5)));
  const std::string ftyp = box("ftyp", "isom");
  // 1008 bytes with its header. After the 12 bytes of ftyp, moov starts at offset 1020, beyond the
  // 100 bytes of head in the tail case; the walk gets there by the size in the mdat header alone.
  const std::string mdat = box("mdat", std::string(1000, 'x'));
  const struct {
    const char* name;
    std::string file;
    std::size_t head_len;  // bytes of the file held from the start
    std::size_t tail_len;  // bytes held at the end
    // False also for a moov that lies across both parts: head ends and tail begins 20 bytes into
    // it, so together they cover the file, but no single span can show the box whole.
    bool found;
  } cases[] = {
      {"moov in the head", ftyp + moov + mdat, SIZE_MAX, 0, true},
      {"moov in the tail", ftyp + mdat + moov, 100, moov.size() + 10, true},
      {"moov straddling head and tail", ftyp + mdat + moov, ftyp.size() + mdat.size() + 20, moov.size() - 20, false},
      {"header not in memory", ftyp + mdat + moov, 50, 20, false},
      {"64-bit moov", ftyp + box64("moov", mvhd(mac_time(2023, 5, 5))), SIZE_MAX, 0, true},
      {"size 2 stops", ftyp + test::be32(2) + "free" + moov, SIZE_MAX, 0, false},
      {"size 7 stops", ftyp + test::be32(7) + "free" + moov, SIZE_MAX, 0, false},
      {"size 0 runs to the end", ftyp + test::be32(0) + "mdat" + moov, SIZE_MAX, 0, false},
      {"64-bit size overflowing the offset", ftyp + test::be32(1) + "free" + test::be64(UINT64_MAX) + moov, SIZE_MAX, 0, false},
      {"moov shorter than its header", ftyp + test::be32(4) + "moov", SIZE_MAX, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& f = c.file;
    // SIZE_MAX stands for the whole file and is cut to its length here.
    const std::size_t h = std::min(c.head_len, f.size());
    const ByteSpan all = span(f);
    const ByteSpan head = all.subspan(0, h), tail = all.subspan(f.size() - std::min(c.tail_len, f.size()));
    // The third argument is the file offset where the tail starts. Without a tail it is the file's
    // end, paired with an empty span.
    const auto found = find_moov(head, c.tail_len ? tail : ByteSpan{}, c.tail_len ? f.size() - tail.size() : f.size(), f.size());
    // An empty span counts as not found, so a caller has to check for both forms.
    EXPECT_EQ(found.has_value() && !found->empty(), c.found);
    if (found && !found->empty()) {
      scan::ScannedFile rec;
      // Reading the date back shows that the span starts right at moov's contents, also after the
      // 16-byte header of the 64-bit form.
      read_quicktime_meta(*found, rec);
      EXPECT_EQ(rec.qt_date, "2023-05-05 00:00:00");
    }
  }
}

}  // namespace
}  // namespace pm::bmff
