/*
 * Renders cards from small fixed data and looks for exact pieces of the SVG text, so positions,
 * rounding and wording are all pinned. The builders receipt, certificate and life_map give a base
 * card, each table case changes a few fields, and svg_of turns the card into text. The collage
 * tests first check which files are accepted as images, then how the drawn tiles move panels and
 * figures. Changing a layout number therefore means working out the expected strings again.
 */
#include "core/cards/layouts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "tests/support/temp.hpp"

namespace pm::cards {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Only the leading bytes are those of a JPEG and the rest is text, so these tests cover
// recognising a file by its start, not decoding it.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";

// The figures are chosen to show formatting: 1234 must appear as 1,234 and 1'500'000'000 bytes as
// 1.5 GB, counted in thousands and not in 1024s. The lost count is left for each test to set.
CardData receipt(CardSize size = CardSize::kPortrait) {
  CardData card;
  card.kind = CardKind::kReceipt;
  card.size = size;
  card.duplicates_found = 1234;
  card.bytes_you_can_get_back = 1'500'000'000;
  card.files_accounted_for = 98765;
  card.source_count = 3;
  return card;
}

// Shares the receipt's figures, so the same formatted numbers are expected on both kinds of card.
CardData certificate(CardSize size = CardSize::kPortrait) {
  CardData card = receipt(size);
  card.kind = CardKind::kCertificate;
  return card;
}

CardData life_map(CardSize size = CardSize::kPortrait) {
  CardData card;
  card.kind = CardKind::kLifeMap;
  card.size = size;
  lifemap::LifeMap map;
  map.countries = 3;
  map.cities = 12;
  map.photos_with_place = 4321;
  card.life_map = map;
  return card;
}

// A failed render is recorded and gives an empty string, so the substring checks that follow fail
// with a message and the missing result is never read.
std::string svg_of(const CardData& card) {
  auto svg = render_card_svg(card);
  EXPECT_TRUE(svg) << svg.error();
  return svg ? svg->svg : std::string();
}

// The closing block's two texts, when the card has one.
std::string headline_text(std::string_view text, std::string_view size) {
  // The size is passed as already formatted text because it must match the SVG digit for digit:
  // 78.0 on portrait cards and 44.0 on wide ones.
  return fmt::format(R"(font-size="{}" font-weight="800" fill="#b45309" text-anchor="middle">{}</text>)", size, text);
}

TEST(ReceiptCard, RowsAndClosingBlock) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // Zero lost earns the "0 lost" closing block only when there are no usable savings to show.
    // With three lost and no usable savings the block is left out altogether, and the rows get its
    // space.
    std::uint64_t lost;
    // Missing, zero, negative, infinite and not-a-number savings all count as none. A tiny
    // positive amount still counts, so 0.004 is shown and rounds to $0/yr, while 12.5 keeps its
    // cents and 1234 gets a comma.
    std::optional<double> savings;
    // Names are trimmed and then escaped for XML. When nothing is left after trimming, or no names
    // are given, the text falls back to "cloud storage".
    std::optional<std::string> plans;
    std::vector<std::string> has;
    // The dash pattern belongs to the closing block, so its absence shows that no block was drawn.
    // "/yr" does the same for savings, and "& <" would appear only if a plan name went in
    // unescaped.
    std::vector<std::string> lacks;
  } cases[] = {
      {"nothing lost, no savings",
       0,
       std::nullopt,
       std::nullopt,
       {R"(fill="#15803d" text-anchor="end">0</text>)", headline_text("0 lost", "78.0"),
        ">Everything accounted for</text>"},
       {}},
      {"three lost, no savings: no closing block and the full height",
       3,
       std::nullopt,
       std::nullopt,
       // (1220 - 440 - 104) / 5 = 135.2, capped at 88: the last of five rows
       // sits at 440 + 52 + 0.68 × 88 + 4 × 88.
       {R"(fill="#22252c" text-anchor="end">3</text>)", R"(<text x="132.0" y="903.8" font-family="Nunito" font-size="40.0" font-weight="400" fill="#636a77" text-anchor="start">Sources checked</text>)"},
       {"stroke-dasharray=\"14 10\"", "#15803d"}},
      {"savings of zero", 3, 0.0, "Drive", {}, {"/yr", "you can cancel", "stroke-dasharray=\"14 10\""}},
      {"savings below zero", 0, -4.0, "Drive", {headline_text("0 lost", "78.0")}, {"/yr"}},
      {"savings not a number", 0, nan, "Drive", {headline_text("0 lost", "78.0")}, {"/yr"}},
      {"infinite savings", 0, inf, "Drive", {headline_text("0 lost", "78.0")}, {"/yr"}},
      {"savings with cents", 3, 12.5, "Drive", {headline_text("$12.50/yr", "78.0"), ">Drive you can cancel</text>"}, {}},
      {"savings in thousands", 0, 1234.0, "A + B", {headline_text("$1,234/yr", "78.0"), ">A + B you can cancel</text>"},
       {"0 lost"}},
      {"savings below a cent", 0, 0.004, "Drive", {headline_text("$0/yr", "78.0")}, {}},
      {"blank plan names", 0, 9.99, "  \t ", {">cloud storage you can cancel</text>"}, {}},
      {"no plan names", 0, 9.99, std::nullopt, {">cloud storage you can cancel</text>"}, {}},
      {"a plan name with an ampersand and a tag", 0, 5.0, " Drive & <Photos> ",
       {">Drive &amp; &lt;Photos&gt; you can cancel</text>"}, {"& <"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardData card = receipt();
    card.lost = c.lost;
    card.savings_usd_per_year = c.savings;
    card.plan_names = c.plans;
    const std::string svg = svg_of(card);
    for (const auto& part : c.has) EXPECT_THAT(svg, HasSubstr(part));
    for (const auto& part : c.lacks) EXPECT_THAT(svg, Not(HasSubstr(part)));
    // The angle brackets on both sides pin a whole text element, so ">Lost<" is the row label and
    // cannot be satisfied by the "0 lost" headline.
    for (const char* row : {">Duplicates found<", ">1,234<", ">Space you can get back<", ">1.5 GB<",
                            ">Files accounted for<", ">98,765<", ">Lost<", ">Sources checked<"})
      EXPECT_THAT(svg, HasSubstr(row));
  }
}

TEST(CertificateCard, SubtitleBordersSealAndClosingBlock) {
  const struct {
    const char* name;
    CardSize size;
    std::uint64_t lost;
    // Trimmed before use: "  March 5, 2026 " gives "Issued March 5, 2026", and a date of only
    // spaces gives the same subtitle as no date.
    std::optional<std::string> date;
    // Each border is inset equally on all sides: 1080 - 2 × 22 = 1036 and 1350 - 2 × 22 = 1306.
    // The inner border sits 1.7 times as far in, at 37.4 on portrait and 23.8 on wide. The seal
    // hangs on the panel's top right corner: 80 + 920 - 44 = 956 across and 440 + 10 = 450 down.
    std::vector<std::string> has;
  } cases[] = {
      {"portrait without a date",
       CardSize::kPortrait,
       0,
       std::nullopt,
       {R"(<rect x="22" y="22" width="1036.0" height="1306.0" rx="22" fill="none" stroke="#e8a13a" stroke-width="6"/>)",
        R"(<rect x="37.4" y="37.4" width="1005.2" height="1275.2" rx="22" fill="none" stroke="#e8a13a" stroke-width="2" opacity="0.6"/>)",
        ">Every file checked, one by one</text>", headline_text("0 lost", "78.0"),
        ">Every photo and video accounted for</text>",
        R"(<circle cx="956.0" cy="450.0" r="58.0" fill="#e8a13a" stroke="#ffffff" stroke-width="4"/>)",
        R"(<path d="M931.6 451.2 L950.2 469.7 L982.1 432.6" fill="none" stroke="#ffffff" stroke-width="9.3" stroke-linecap="round" stroke-linejoin="round"/>)",
        // Panel 440 to 1190 without a collage; the footer 24 above the others'.
        R"(<rect x="80.0" y="440.0" width="920.0" height="750.0" rx="28")", R"(y="1282.0" font-family="Nunito" font-size="30.0" font-weight="800" fill="#636a77")"}},
      {"wide with a date and one lost",
       CardSize::kWide,
       1,
       "  March 5, 2026 ",
       {R"(<rect x="14" y="14" width="1172.0" height="602.0" rx="14" fill="none" stroke="#e8a13a" stroke-width="4"/>)",
        R"(<rect x="23.8" y="23.8")", ">Issued March 5, 2026</text>", headline_text("1 lost", "44.0"),
        ">Some files still need a look</text>", R"(<circle cx="1120.0" cy="186.0" r="34.0")",
        R"(<rect x="56.0" y="180.0" width="1088.0" height="364.0" rx="18")"}},
      {"a blank date", CardSize::kWide, 0, " ", {">Every file checked, one by one</text>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardData card = certificate(c.size);
    card.lost = c.lost;
    card.date_text = c.date;
    const std::string svg = svg_of(card);
    for (const auto& part : c.has) EXPECT_THAT(svg, HasSubstr(part));
    for (const char* row : {">Files accounted for<", ">Sources checked<", ">Duplicates set aside<", ">1,234<",
                            ">Space you can get back<", ">1.5 GB<", ">Certificate of completeness<"})
      EXPECT_THAT(svg, HasSubstr(row));
  }
}

TEST(LifeMapCard, TitleSubtitleFiguresAndDots) {
  const struct {
    const char* name;
    CardSize size;
    // Without a year the title speaks of the whole life map; with one, the year goes into the
    // title.
    std::optional<std::int32_t> year;
    // Each label picks singular or plural from its own count, so the wide case uses 1 for all
    // three.
    std::uint64_t countries, cities, photos;
    // The map is 360 units wide, one for each degree of longitude: 1000 / 360 = 2.7778 on portrait
    // and 730 / 360 = 2.0278 on wide. Portrait figures are centred in three columns of 360, at
    // 180, 540 and 900. Wide figures are stacked 120 apart, with labels at 287.8, 407.8 and 527.8.
    std::vector<std::string> has;
  } cases[] = {
      {"portrait, all years, plurals",
       CardSize::kPortrait,
       std::nullopt,
       3,
       1200,
       4321,
       {">My life map</text>", ">3 countries · 1,200 cities</text>",
        R"~(<g transform="translate(40.0 470.0) scale(2.7778)"><path d="M)~", R"(" fill="#4a5160"/></g>)",
        R"(<text x="180.0" y="1001.7" font-family="Nunito" font-size="72.0" font-weight="800" fill="#e8a13a" text-anchor="middle">3</text>)",
        R"(<text x="180.0" y="1045.7" font-family="Nunito" font-size="28.0" font-weight="400" fill="#c9ced8" text-anchor="middle">countries</text>)",
        R"(<text x="540.0" y="1001.7" font-family="Nunito" font-size="72.0" font-weight="800" fill="#e8a13a" text-anchor="middle">1,200</text>)",
        R"(<text x="900.0" y="1045.7" font-family="Nunito" font-size="28.0" font-weight="400" fill="#c9ced8" text-anchor="middle">photos on the map</text>)"}},
      {"wide, one year, singulars",
       CardSize::kWide,
       2019,
       1,
       1,
       1,
       {">My 2019 on a map</text>", ">1 country · 1 city</text>",
        R"~(<g transform="translate(56.0 190.0) scale(2.0278)">)~",
        R"(<text x="820.0" y="257.0" font-family="Nunito" font-size="54.0" font-weight="800" fill="#e8a13a" text-anchor="start">1</text>)",
        R"(<text x="820.0" y="287.8" font-family="Nunito" font-size="22.0" font-weight="400" fill="#c9ced8" text-anchor="start">country</text>)",
        R"(y="407.8" font-family="Nunito" font-size="22.0" font-weight="400" fill="#c9ced8" text-anchor="start">city</text>)",
        R"(y="527.8" font-family="Nunito" font-size="22.0" font-weight="400" fill="#c9ced8" text-anchor="start">photo on the map</text>)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardData card = life_map(c.size);
    card.life_map->year = c.year;
    card.life_map->countries = c.countries;
    card.life_map->cities = c.cities;
    card.life_map->photos_with_place = c.photos;
    const std::string svg = svg_of(card);
    for (const auto& part : c.has) EXPECT_THAT(svg, HasSubstr(part));
    EXPECT_THAT(svg, HasSubstr(std::string(world_outline_path())));
    EXPECT_THAT(svg, HasSubstr(R"(<rect width=")" + std::to_string(size_metrics(c.size).width)));
    EXPECT_THAT(svg, HasSubstr(R"(fill="#2b2f38"/>)"));
  }
}

TEST(LifeMapCard, DotsGrowWithTheirCountAndStayOnTheMap) {
  CardData card = life_map();
  // Longitude counts from -180 and latitude down from 84, both times 2.7778, from the corner at
  // 40, 470. The first point gives 40 + 180.25 × 2.7778 = 540.7 and 470 + 35.75 × 2.7778 = 569.3.
  // Here b is 6, and the pale halo is 1.9 times the dot's radius, so 6.0 has 11.4 and 27.0 has
  // 51.3.
  card.life_map->points = {
      {48.25, 0.25, 1},         // radius b
      {10.25, -10.25, 8},       // log2(8) = 3: (3 × 0.45 + 1) × 6 = 14.1
      {-80.0, 200.0, 1'000'000},  // clamped to the map's bottom right corner; radius capped at 4.5 b
      {0.25, 0.25, 0},          // a count of 0 draws as 1
  };
  const std::string svg = svg_of(card);
  const char* dots[] = {
      R"(<circle cx="540.7" cy="569.3" r="11.4" fill="#e8a13a" opacity="0.22"/><circle cx="540.7" cy="569.3" r="6.0" fill="#e8a13a" stroke="#2b2f38" stroke-width="1"/>)",
      R"(<circle cx="511.5" cy="674.9" r="14.1" fill="#e8a13a" stroke="#2b2f38")",
      R"(<circle cx="1040.0" cy="861.7" r="51.3" fill="#e8a13a" opacity="0.22"/><circle cx="1040.0" cy="861.7" r="27.0")",
      R"(<circle cx="540.7" cy="702.6" r="6.0")",
  };
  std::size_t from = 0;
  for (const char* dot : dots) {
    // Searching on from the previous match checks order as well as presence: dots are drawn in the
    // order of the points, so later ones lie on top.
    const auto at = svg.find(dot, from);
    ASSERT_NE(at, std::string::npos) << dot;
    from = at;
  }
}

TEST(LifeMapCard, NeedsTheMapData) {
  CardData card = life_map();
  // Takes away the optional data while the kind still asks for it. The renderer must answer with
  // an error before reading any of the map's fields.
  card.life_map.reset();
  auto svg = render_card_svg(card);
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error(), "a life map card needs the map data");
}

TEST(CardCanvas, RootBackgroundFooterAndSizes) {
  const struct {
    const char* name;
    CardData card;
    std::string root;
    std::string background;
  } cases[] = {
      {"portrait receipt", receipt(), R"(<svg xmlns="http://www.w3.org/2000/svg" width="1080" height="1350" viewBox="0 0 1080 1350">)",
       R"(<rect width="1080" height="1350" fill="#f7f3ee"/>)"},
      {"wide certificate", certificate(CardSize::kWide),
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="630" viewBox="0 0 1200 630">)",
       R"(<rect width="1200" height="630" fill="#f4e9da"/>)"},
      {"wide life map", life_map(CardSize::kWide),
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="630" viewBox="0 0 1200 630">)",
       R"(<rect width="1200" height="630" fill="#2b2f38"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svg = render_card_svg(c.card);
    ASSERT_TRUE(svg) << svg.error();
    // Root and background are matched as one string at the very start, because SVG paints in
    // document order and anything drawn before the background would be hidden by it.
    EXPECT_THAT(svg->svg, StartsWith(c.root + c.background));
    EXPECT_THAT(svg->svg, EndsWith(">Made with Photo Marmix</text></svg>"));
    EXPECT_EQ(svg->width, size_metrics(c.card.size).width);
    EXPECT_EQ(svg->height, size_metrics(c.card.size).height);
    EXPECT_EQ(svg->collage_drawn, 0u);
    // The same data draws the same text.
    EXPECT_EQ(svg_of(c.card), svg->svg);
  }
}

TEST(CardCollage, AcceptsSmallJpegAndPngFilesOnly) {
  test::TempDir dir;
  const auto jpeg = dir.write("a.jpg", kJpeg);
  const auto png = dir.write("b.png", kPng);
  const auto gif = dir.write("c.gif", "GIF89a\x01\x00");
  const auto folder = dir / "folder";
  std::filesystem::create_directories(folder);
  // Padding makes up the difference, so this file is exactly kMaxCollageBytes long and the next is
  // one byte longer. Together they show that the limit itself is still accepted.
  const auto at_limit = dir.write("limit.jpg", kJpeg + std::string(kMaxCollageBytes - kJpeg.size(), 'x'));
  const auto over = dir.write("over.jpg", kJpeg + std::string(kMaxCollageBytes + 1 - kJpeg.size(), 'x'));
  // The first two bytes of a JPEG are right but the file ends there, which is too little to
  // recognise it by.
  const auto short_jpeg = dir.write("short.jpg", std::string("\xFF\xD8", 2));
  const auto link = dir / "link.jpg";
  std::filesystem::create_symlink(jpeg, link);
  const auto missing = dir / "missing.jpg";

  using Paths = std::vector<std::filesystem::path>;
  const struct {
    const char* name;
    // A path that cannot be used does not take up one of the four places: with a folder second
    // among five paths, the other four are all loaded. Order is kept, and images past the fourth
    // are dropped.
    Paths paths;
    std::vector<std::string> types;
  } cases[] = {
      {"five paths, the second a folder: the others up to four", {jpeg, folder, png, jpeg, png},
       {"image/jpeg", "image/png", "image/jpeg", "image/png"}},
      {"exactly 8 MiB is taken, one byte more is not", {at_limit, over}, {"image/jpeg"}},
      {"a GIF, a two-byte start, a missing file", {gif, short_jpeg, missing}, {}},
      {"a link is followed", {link}, {"image/jpeg"}},
      {"at most four", {jpeg, jpeg, jpeg, jpeg, png, png}, {"image/jpeg", "image/jpeg", "image/jpeg", "image/jpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto images = load_collage_images(c.paths);
    std::vector<std::string> types;
    for (const auto& image : images) types.push_back(image.media_type);
    EXPECT_EQ(types, c.types);
  }
  const auto images = load_collage_images(Paths{png});
  ASSERT_EQ(images.size(), 1u);
  // The whole file is encoded unchanged, signature included.
  EXPECT_EQ(images[0].base64, text::base64_encode(kPng));
}

TEST(CardCollage, TilesDrawnAndPanelsMadeRoom) {
  test::TempDir dir;
  const auto jpeg = dir.write("a.jpg", kJpeg);
  // The same file repeated is enough, since repeated paths are drawn again and not merged.
  const std::vector<std::filesystem::path> four(4, jpeg);
  const std::vector<std::filesystem::path> three(3, jpeg);
  const struct {
    const char* name;
    CardData card;
    std::vector<std::filesystem::path> collage;
    // How many tiles fit depends on the card: a wide life map draws two even when four images
    // load, while the certificates here draw all four.
    std::uint64_t drawn;
    // Three portrait tiles are centred on 540: the first starts at 227, so the row ends at 1080 -
    // 227 = 853, and the third starts at 663, which makes a tile 190 wide. They begin at 1050, 30
    // below the panel's end at 440 + 580 = 1020. On the wide certificate the narrower panel ends
    // at 56 + 730 = 786, and the seal moves to 786 - 24 = 762.
    std::vector<std::string> has;
  } cases[] = {
      {"wide life map: two of four, only the photo figure", life_map(CardSize::kWide), four, 2,
       {R"(<clipPath id="tile2"><rect x="994.0" y="330.0")",
        R"(<text x="820.0" y="250.0" font-family="Nunito" font-size="54.0" font-weight="800" fill="#e8a13a" text-anchor="start">4,321</text>)",
        R"(<text x="820.0" y="284.0" font-family="Nunito" font-size="22.0" font-weight="400" fill="#c9ced8" text-anchor="start">photos on the map</text>)"}},
      {"portrait receipt: three centred, panel to 1020", receipt(), three, 3,
       {R"(<rect x="80.0" y="440.0" width="920.0" height="580.0" rx="28")",
        R"(<clipPath id="tile1"><rect x="227.0" y="1050.0")", R"(<clipPath id="tile3"><rect x="663.0" y="1050.0")"}},
      {"wide receipt: panel narrows to 730", receipt(CardSize::kWide), three, 3,
       {R"(<rect x="56.0" y="180.0" width="730.0" height="390.0" rx="18")",
        R"(<clipPath id="tile3"><rect x="820.0" y="387.0")"}},
      {"wide certificate: the seal follows the panel", certificate(CardSize::kWide), four, 4,
       {R"(<rect x="56.0" y="180.0" width="730.0" height="364.0" rx="18")", R"(<circle cx="762.0" cy="186.0" r="34.0")"}},
      {"portrait certificate: panel to 1020", certificate(), four, 4,
       {R"(<rect x="80.0" y="440.0" width="920.0" height="580.0" rx="28")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardData card = c.card;
    card.collage = c.collage;
    auto svg = render_card_svg(card);
    ASSERT_TRUE(svg) << svg.error();
    EXPECT_EQ(svg->collage_drawn, c.drawn);
    for (const auto& part : c.has) EXPECT_THAT(svg->svg, HasSubstr(part));
    // No tile may exist beyond the reported count: when two are drawn, tile3 must be absent. The
    // closing quote limits the match to a whole id.
    EXPECT_THAT(svg->svg, Not(HasSubstr("tile" + std::to_string(c.drawn + 1) + "\"")));
  }
  // Without a collage the wide life map shows all three figures.
  EXPECT_THAT(svg_of(life_map(CardSize::kWide)), HasSubstr(">countries</text>"));
}

}  // namespace
}  // namespace pm::cards
