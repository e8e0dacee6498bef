/*
 * Checks the pieces that share cards are drawn from: number and text formatting, header, footer,
 * statistics panel, photo collage, the words for sizes and kinds, and the world map outline. The
 * drawing functions append SVG text to a string passed in, and the tests compare that text
 * literally, so a changed digit, attribute order or colour shows up. Positions are written with
 * one decimal through the same number format that is tested on its own. The header returns where
 * the content below it starts, and the panel test uses those same values.
 */
#include "core/cards/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace pm::cards {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CardNumbers, BytesShort) {
  // The unit is chosen from the exact count before rounding, which is why 999,600 reads 1000 KB
  // and not 1 MB. Below ten the value keeps one decimal unless it is zero; from ten on it is a
  // whole number, so 12.5 GB becomes 13 GB. TB is the largest unit, and bigger counts just get
  // more digits.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1500, "1.5 KB"},
      {9'949, "9.9 KB"},
      {9'960'000, "10 MB"},  // 9.96 rounds to 10.0, whose ".0" is dropped
      {999'600, "1000 KB"},  // KB is kept: the step happens before rounding
      {1'500'000'000, "1.5 GB"},
      {2'000'000'000, "2 GB"},
      {15'000'000'000, "15 GB"},
      {12'500'000'000, "13 GB"},  // halves away from zero
      {2'000'000'000'000'000, "2000 TB"},
      {18'446'744'073'709'551'615ull, "18446744 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes_short(c.bytes), c.text);
  }
}

TEST(CardNumbers, Money) {
  // Amounts are rounded to whole cents, and the cents are shown only when they are not zero: 0.004
  // rounds to nothing and reads $0, while 12.5 reads $12.50. Negative amounts and NaN become $0.
  const struct {
    double amount;
    const char* text;
  } cases[] = {
      {12.5, "$12.50"},
      {1234, "$1,234"},
      {0.07, "$0.07"},
      {0.004, "$0"},
      {0.005, "$0.01"},  // half a cent away from zero
      {1234567.891, "$1,234,567.89"},
      {0, "$0"},
      {-5, "$0"},
      {std::nan(""), "$0"},
      {1e30, "$184,467,440,737,095,516.15"},  // saturates at the largest count of cents
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(format_money(c.amount), c.text);
  }
}

TEST(CardNumbers, OneDigitAfterThePoint) {
  // The decimal is written even when it is zero, and a small negative value that rounds to zero
  // loses its sign, so -0.01 gives 0.0 and not -0.0.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {210, "210.0"}, {1001.6666, "1001.7"}, {0.08 * 190, "15.2"}, {-0.01, "0.0"}, {-6.26, "-6.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(number(c.value), c.text);
  }
}

TEST(CardText, EscapesAndDropsControlCharacters) {
  // XML 1.0 does not allow most control characters even when escaped, so they are dropped. Line
  // breaks go as well, and the tab stays. The explicit length of 8 covers the whole literal, with
  // the final \x1f.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ampersand", "Drive & Photos", "Drive &amp; Photos"},
      {"less-than", "<script>", "&lt;script&gt;"},
      {"quotes", "\"a\" 'b'", "&quot;a&quot; &apos;b&apos;"},
      {"control characters but the tab", std::string("a\x01\n\rb\tc\x1f", 8), "ab\tc"},
      {"other text untouched", "Zürich · 東京", "Zürich · 東京"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_escape(c.in), c.out);
  }
  std::string out;
  // The text is escaped inside this call, so callers pass it raw; escaping it beforehand would
  // show the entities on the card.
  svg_text(out, 210, 98, 46, kBold, colour::kInk, Anchor::kStart, "A & B <C>");
  EXPECT_EQ(out,
            R"(<text x="210.0" y="98.0" font-family="Nunito" font-size="46.0" font-weight="800" fill="#22252c" )"
            R"(text-anchor="start">A &amp; B &lt;C&gt;</text>)");
}

TEST(CardHeader, PlacesMascotTitleAndSubtitleBySize) {
  // The mascot's height follows from its width and the 372 by 352 view box: 128 * 352 / 372 =
  // 121.1 and 220 * 352 / 372 = 208.2. In portrait it is centred on 540, since 430 + 220 / 2 =
  // 540, and the text is anchored to that same middle.
  const struct {
    const char* name;
    CardSize size;
    bool dark;
    double top;
    std::vector<std::string> parts;
  } cases[] = {
      {"wide, light",
       CardSize::kWide,
       false,
       180,
       {R"(<svg x="56.0" y="40.0" width="128.0" height="121.1" viewBox="70 80 372 352">)",
        R"(<text x="210.0" y="98.0" font-family="Nunito" font-size="46.0" font-weight="800" fill="#22252c" text-anchor="start">T</text>)",
        R"(<text x="210.0" y="142.0" font-family="Nunito" font-size="24.0" font-weight="400" fill="#636a77" text-anchor="start">S</text>)"}},
      {"portrait, dark",
       CardSize::kPortrait,
       true,
       440,
       {R"(<svg x="430.0" y="64.0" width="220.0" height="208.2" viewBox="70 80 372 352">)",
        R"(<text x="540.0" y="344.0" font-family="Nunito" font-size="64.0" font-weight="800" fill="#f4e9da" text-anchor="middle">T</text>)",
        R"(<text x="540.0" y="396.0" font-family="Nunito" font-size="30.0" font-weight="400" fill="#c9ced8" text-anchor="middle">S</text>)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The returned value is the upper edge for whatever is drawn next, 180 for wide and 440 for
    // portrait.
    EXPECT_EQ(draw_card_header(out, c.size, "T", "S", c.dark), c.top);
    std::size_t from = 0;
    for (const auto& part : c.parts) {
      const auto at = out.find(part, from);
      ASSERT_NE(at, std::string::npos) << part << "\nin\n" << out.substr(0, 400);
      // Searching on from the end of the last match makes the order count: mascot, title,
      // subtitle.
      from = at + part.size();
    }
  }
}

TEST(CardMascot, CarriesTheInterfaceImageInsideANestedSvg) {
  // The path is built from the source directory set at compile time, so the test needs the source
  // tree at run time. Binary mode keeps line endings as they are for the byte comparison.
  std::ifstream file(PM_SOURCE_DIR "/ui/public/mascot.svg", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // A file that could not be opened reads as empty, and this stops the test before the comparison
  // misleads.
  ASSERT_FALSE(bytes.str().empty());
  EXPECT_EQ(mascot_document(), bytes.str());

  std::string out;
  // A width equal to that of the view box gives a scale of 1, so the height comes out as exactly
  // 352.
  mascot_svg(out, 0, 0, 372);
  const std::string_view doc = mascot_document();
  // Takes what lies between the first closing angle bracket and the first closing svg tag. This
  // relies on the document starting directly with its svg element: an XML declaration or a comment
  // in front would shift the cut.
  const auto inner = doc.substr(doc.find('>') + 1, doc.find("</svg>") - doc.find('>') - 1);
  EXPECT_EQ(out, R"(<svg x="0.0" y="0.0" width="372.0" height="352.0" viewBox="70 80 372 352">)" + std::string(inner) +
                     "</svg>");
  // The document's own size and namespace stay out.
  EXPECT_THAT(out, Not(HasSubstr("width=\"512\"")));
}

TEST(CardFooter, DotLeftOfTheTextByKindAndSize) {
  // The text is centred a little right of the card's middle, at 546 instead of 540 in portrait, to
  // leave room for the dot on its left. The dot scales with the type: 30 gives a radius of 6.6 and
  // 22 gives 4.84, written as 4.8, both 0.22 of the size. The certificate's baseline is 580 where
  // the other wide card has 604.
  const struct {
    const char* name;
    CardSize size;
    CardKind kind;
    std::string text;
  } cases[] = {
      {"portrait receipt", CardSize::kPortrait, CardKind::kReceipt,
       R"(<circle cx="350.4" cy="1296.1" r="6.6" fill="#e8a13a"/>)"
       R"(<text x="546.0" y="1306.0" font-family="Nunito" font-size="30.0" font-weight="800" fill="#636a77" text-anchor="middle">Made with Photo Marmix</text>)"},
      {"wide certificate sits 24 higher", CardSize::kWide, CardKind::kCertificate,
       R"(<circle cx="461.0" cy="572.7" r="4.8" fill="#e8a13a"/>)"
       R"(<text x="604.4" y="580.0" font-family="Nunito" font-size="22.0" font-weight="800" fill="#636a77" text-anchor="middle">Made with Photo Marmix</text>)"},
      {"wide life map in light text", CardSize::kWide, CardKind::kLifeMap,
       R"(<circle cx="461.0" cy="596.7" r="4.8" fill="#e8a13a"/>)"
       R"(<text x="604.4" y="604.0" font-family="Nunito" font-size="22.0" font-weight="800" fill="#c9ced8" text-anchor="middle">Made with Photo Marmix</text>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    draw_card_footer(out, c.size, c.kind);
    EXPECT_EQ(out, c.text);
  }
}

// The baselines of the panel's rows and where its closing block sits.
TEST(CardPanel, RowStepAndClosingBlock) {
  // The second row has its own colour to show that it reaches the value and not the label, and the
  // third has an ampersand to show that labels are escaped.
  const StatRow rows[] = {{"A", "1", colour::kInk}, {"B", "2", colour::kSavings}, {"C & D", "3", colour::kInk}};
  const PanelStatus status{"0 lost", "Everything accounted for"};
  // The padding is 32 in wide and 52 in portrait, which puts the text between 88 and 754 or
  // between 132 and 948. First baselines fit upper edge plus padding plus 0.68 of a step: 180 + 32
  // + 0.68 * 54 = 248.7 and 440 + 52 + 0.68 * 88 = 551.8. The closing block takes the lowest 170
  // above the padding, so its dashed line lies at 440 + 580 - 52 - 170 = 798.
  const struct {
    const char* name;
    CardSize size;
    double h;
    bool with_status;
    std::vector<std::string> parts;
  } cases[] = {
      // Wide, 390 high, no status: (390 - 64) / 3 = 108.7, capped at 54.
      {"step capped",
       CardSize::kWide,
       390,
       false,
       {R"(<rect x="56.0" y="180.0" width="730.0" height="390.0" rx="18" fill="#ffffff" stroke="#e6e0d8" stroke-width="2"/>)",
        R"(<text x="88.0" y="248.7" font-family="Nunito" font-size="27.0" font-weight="400" fill="#636a77" text-anchor="start">A</text>)",
        R"(<text x="754.0" y="248.7" font-family="Nunito" font-size="27.0" font-weight="800" fill="#22252c" text-anchor="end">1</text>)",
        R"(<line x1="88.0" y1="267.1" x2="754.0" y2="267.1" stroke="#e6e0d8" stroke-width="2" stroke-dasharray="2 8" stroke-linecap="round"/>)",
        R"(<text x="754.0" y="302.7" font-family="Nunito" font-size="27.0" font-weight="800" fill="#b45309" text-anchor="end">2</text>)",
        R"(<text x="88.0" y="356.7" font-family="Nunito" font-size="27.0" font-weight="400" fill="#636a77" text-anchor="start">C &amp; D</text>)"}},
      // Portrait, 580 high with a status: (580 - 104 - 170) / 3 = 102, capped at 88.
      {"closing block",
       CardSize::kPortrait,
       580,
       true,
       {R"(rx="28")",
        R"(<text x="132.0" y="551.8" font-family="Nunito" font-size="40.0")",
        R"(<line x1="132.0" y1="798.0" x2="948.0" y2="798.0" stroke="#22252c" stroke-width="3" stroke-dasharray="14 10"/>)",
        R"(<text x="540.0" y="893.2" font-family="Nunito" font-size="78.0" font-weight="800" fill="#b45309" text-anchor="middle">0 lost</text>)",
        R"(<text x="540.0" y="939.6" font-family="Nunito" font-size="32.0" font-weight="400" fill="#636a77" text-anchor="middle">Everything accounted for</text>)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const double x = c.size == CardSize::kWide ? 56 : 80;
    const double w = c.size == CardSize::kWide ? 730 : 920;
    const double y = c.size == CardSize::kWide ? 180 : 440;
    // A null status means no closing block, and the rows then share the full height inside the
    // padding.
    draw_stat_panel(out, x, y, w, c.h, rows, c.with_status ? &status : nullptr, c.size);
    std::size_t from = 0;
    for (const auto& part : c.parts) {
      const auto at = out.find(part, from);
      ASSERT_NE(at, std::string::npos) << part << "\nin\n" << out;
      from = at + part.size();
    }
    // A dotted line between rows only, never after the last.
    std::size_t dotted = 0;
    // The dashed line above the closing block has the pattern 14 10, so it is not counted here.
    // Three rows have two gaps between them, with or without a status.
    const std::string_view dash = R"(stroke-dasharray="2 8")";
    for (auto at = out.find(dash); at != std::string::npos; at = out.find(dash, at + 1)) ++dotted;
    EXPECT_EQ(dotted, 2u);
  }
}

TEST(CardCollage, SlotsBySizeKindAndCount) {
  using Squares = std::vector<std::pair<double, double>>;
  // Portrait rows are centred on 540 with gaps of 28: three tiles take 3 * 190 + 2 * 28 = 626, and
  // (1080 - 626) / 2 = 227. Wide tiles have gaps of 24 and are centred on a height of 375: one row
  // starts at 375 - 80 = 295, two rows at 375 - 172 = 203. With three tiles the last one stays at
  // the left of the second row.
  const struct {
    const char* name;
    std::size_t count;
    CardSize size;
    bool life_map;
    double side;
    Squares squares;
  } cases[] = {
      {"none", 0, CardSize::kPortrait, false, 0, {}},
      {"portrait, three centred", 3, CardSize::kPortrait, false, 190, {{227, 1050}, {445, 1050}, {663, 1050}}},
      {"portrait, one centred", 1, CardSize::kPortrait, true, 190, {{445, 1050}}},
      {"wide life map, at most two", 4, CardSize::kWide, true, 150, {{820, 330}, {994, 330}}},
      {"wide life map, one", 1, CardSize::kWide, true, 150, {{820, 330}}},
      {"wide, one", 1, CardSize::kWide, false, 160, {{820, 295}}},
      {"wide, three in two rows", 3, CardSize::kWide, false, 160, {{820, 203}, {1004, 203}, {820, 387}}},
      {"wide, four", 4, CardSize::kWide, false, 160, {{820, 203}, {1004, 203}, {820, 387}, {1004, 387}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CollageSlots slots = collage_slots(c.count, c.size, c.life_map);
    EXPECT_EQ(slots.side, c.side);
    Squares got;
    // The squares are copied into pairs because a pair can be compared and printed in a failure
    // message.
    for (const auto& s : slots.squares) got.emplace_back(s.x, s.y);
    EXPECT_EQ(got, c.squares);
  }
}

TEST(CardCollage, TilesPairImagesWithSquares) {
  // There is one image more than there are squares, so the third must be left out and the returned
  // count must be 2.
  const CollageImage images[] = {{"image/jpeg", "AAAA"}, {"image/png", "BBBB"}, {"image/jpeg", "CCCC"}};
  const CollageSlots two = collage_slots(2, CardSize::kWide, true);
  std::string out;
  EXPECT_EQ(draw_collage_tiles(out, images, two), 2u);
  // The white frame reaches 6 beyond the image on each side: 820 - 6 = 814 and 150 + 12 = 162.
  // Clip ids count from 1 and tie each image to its own rounded square. The raw strings with a
  // tilde need that delimiter because url(#tile1) is followed by a quote, which would end a plain
  // raw string.
  EXPECT_EQ(out,
            R"(<clipPath id="tile1"><rect x="820.0" y="330.0" width="150.0" height="150.0" rx="12.0"/></clipPath>)"
            R"(<rect x="814.0" y="324.0" width="162.0" height="162.0" rx="16.0" fill="#ffffff"/>)"
            R"~(<image x="820.0" y="330.0" width="150.0" height="150.0" preserveAspectRatio="xMidYMid slice" clip-path="url(#tile1)" href="data:image/jpeg;base64,AAAA"/>)~"
            R"(<clipPath id="tile2"><rect x="994.0" y="330.0" width="150.0" height="150.0" rx="12.0"/></clipPath>)"
            R"(<rect x="988.0" y="324.0" width="162.0" height="162.0" rx="16.0" fill="#ffffff"/>)"
            R"~(<image x="994.0" y="330.0" width="150.0" height="150.0" preserveAspectRatio="xMidYMid slice" clip-path="url(#tile2)" href="data:image/png;base64,BBBB"/>)~");
  std::string none;
  // With squares but no images nothing is drawn, so no empty frames appear on the card.
  EXPECT_EQ(draw_collage_tiles(none, {}, collage_slots(4, CardSize::kPortrait, false)), 0u);
  EXPECT_EQ(none, "");
}

TEST(CardWords, RoundTripAndRefuseOthers) {
  for (const auto size : {CardSize::kPortrait, CardSize::kWide})
    EXPECT_EQ(card_size_from_word(card_size_word(size)), size);
  for (const auto kind : {CardKind::kReceipt, CardKind::kCertificate, CardKind::kLifeMap})
    EXPECT_EQ(card_kind_from_word(card_kind_word(kind)), kind);
  // Matching is exact: a capital letter or a blank at the end is enough for a refusal. Each word
  // is tried against both parsers.
  for (const char* word : {"Portrait", "wide ", "", "lifemap", "Receipt"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(card_size_from_word(word));
    EXPECT_FALSE(card_kind_from_word(word));
  }
}

TEST(WorldOutline, ClosedOutlinesOfOneDecimalInsideThePlane) {
  const std::string_view path = world_outline_path();
  // Equal addresses show that both calls return a view of the same stored text, so the outline is
  // not built anew each time.
  EXPECT_EQ(path.data(), world_outline_path().data());
  EXPECT_EQ(path, world_outline_path());
  ASSERT_GT(path.size(), 10'000u);

  // Every outline: M x y, then L x y as often as it has corners, then Z.
  // 0 or 1-3 digits without a leading zero, then at most one decimal.
  auto one_decimal = [](std::string_view t) {
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    const auto digits = [](std::string_view d) {
      return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Accepts 0, 7 or 359 as the whole part, and refuses an empty one, four digits or a leading
    // zero as in 012.
    if (whole.empty() || whole.size() > 3 || !digits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
    // With a dot, exactly one digit must follow: 12.5 passes, while 12. and 12.55 fail.
    return dot == std::string_view::npos || (t.size() == dot + 2 && digits(t.substr(dot + 1)));
  };
  std::size_t outlines = 0, points = 0;
  std::size_t i = 0;
  // Reads the number at i and leaves i on the first character after it. It uses EXPECT checks
  // because the ASSERT macros return without a value and cannot be used in a function that returns
  // a double.
  auto read_number = [&](double limit) -> double {
    std::size_t j = i;
    while (j < path.size() && (std::isdigit(static_cast<unsigned char>(path[j])) || path[j] == '.')) ++j;
    const std::string text(path.substr(i, j - i));
    EXPECT_TRUE(one_decimal(text)) << "\"" << text << "\" at " << i;
    // stod throws on empty text, so -1 stands in for a missing number and the check below reports
    // it.
    const double v = std::stod(text.empty() ? "-1" : text);
    EXPECT_GE(v, 0) << " at " << i;
    EXPECT_LE(v, limit) << " at " << i;
    i = j;
    return v;
  };
  while (i < path.size()) {
    ASSERT_EQ(path[i], 'M') << "at " << i;
    std::size_t corners = 0;
    char command = 'M';
    // Coordinates are never negative, so -1 marks that no corner has been read yet.
    double first_x = -1, last_x = -1;
    // Each pass starts with i on the command letter, reads x, one blank and y, and ends with i on
    // the next command. Z ends the loop, and an M before Z is refused.
    while (command == 'M' || command == 'L') {
      ++i;
      const double x = read_number(kWorldWidth);
      // A ring cut at the antimeridian never streaks across the map.
      if (last_x >= 0) {
        EXPECT_LE(std::fabs(x - last_x), 180) << "at " << i;
      }
      if (first_x < 0) first_x = x;
      last_x = x;
      // The bound is checked before the character is read, so a path cut off in the middle fails
      // here and does not read past the end.
      ASSERT_LT(i, path.size());
      ASSERT_EQ(path[i], ' ') << "at " << i;
      ++i;
      read_number(kWorldHeight);
      ++corners;
      ASSERT_LT(i, path.size());
      command = path[i];
      ASSERT_TRUE(command == 'L' || command == 'Z') << "'" << command << "' at " << i;
    }
    ++i;  // Z
    // Z draws one more edge, from the last corner back to the first, which the check inside the
    // loop does not see.
    EXPECT_LE(std::fabs(first_x - last_x), 180) << "closing at " << i;
    EXPECT_GE(corners, 3u);
    ++outlines;
    points += corners;
  }
  // The lower limits catch an outline that lost much of its content, and the upper one keeps the
  // path from growing too detailed for a card.
  EXPECT_GT(outlines, 100u);
  EXPECT_GT(points, 2'000u);
  EXPECT_LT(points, 10'000u);
}

}  // namespace
}  // namespace pm::cards
