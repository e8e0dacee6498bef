/*
 * Draws cards and bare SVG documents to PNG, decodes the result with libpng and compares sizes and
 * pixels. Collage photos are computed into a temporary folder and the card data comes from one
 * fixed builder, so the inputs are the same on each run. The reference test has two modes, chosen
 * by an environment variable: it compares against stored images or writes them. The font tests
 * compare pixels within one process, then whole files made by child runs of this same binary,
 * which learn their output path from the environment.
 */
#include "platform/card_raster.hpp"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/fs/write.hpp"
#include "core/image/encode.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves this declaration to the program. render_in_child builds the child's environment
// from it.
extern char** environ;

namespace pm::platform {
namespace {

using cards::CardData;
using cards::CardErrorKind;
using cards::CardKind;
using cards::CardSize;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Rows follow each other without padding, so pixel (x, y) starts at byte (y * width + x) * 4.
// After a failed decode both sizes are 0 and pixels is empty.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, not premultiplied
};

// Reads in libpng's two steps: the first call parses the header, the second converts the pixels to
// the format set in between. A failure is recorded against the running test but does not end it,
// and the caller gets an empty Rgba.
Rgba decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a readable PNG: " << image.message;
    return out;
  }
  // Must be set before the size is computed, because PNG_IMAGE_SIZE depends on it. At 4 bytes a
  // pixel, a 1200 × 630 card needs 3,024,000 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG did not decode: " << image.message;
    // The sizes were filled in from the header already; clearing them keeps the result from
    // claiming pixels it does not have.
    out = {};
  }
  return out;
}

// The row stride of 0 tells libpng that rows are packed at 3 bytes a pixel, so `rgb` must have no
// padding between its rows.
std::string encode_png(const image::Image& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = rgb.width;
  image.height = rgb.height;
  image.format = PNG_FORMAT_RGB;
  // The first call has no buffer and only reports the size needed. The second writes and stores
  // the size really used, to which the string is then cut.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data.get(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data.get(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string encode_jpeg(const image::Image& rgb) {
  auto jpeg = image::encode_jpeg(rgb, 90);
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// A smooth stand-in for a photo: a sky-to-ground gradient with a sun, in
// colours from `seed`. No noise, so references stay small and JPEG and
// PNG decoders agree closely.
image::Image gradient_photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  image::Image img = image::Image::make(image::ColorType::kRgb8, w, h);
  // The remainders keep r0 at 179 or less and g0 at 199 or less, so the 60 and 50 added below
  // cannot overflow a byte. Seed 3 gives 159 % 140 = 19, hence r0 = 59.
  const int r0 = 40 + static_cast<int>(seed * 53 % 140), g0 = 60 + static_cast<int>(seed * 31 % 140);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fy = static_cast<double>(y) / h, fx = static_cast<double>(x) / w;
      // Distances are fractions of each side, so the sun is round only in a square picture. Its
      // centre moves right with the seed: 0.4 of the width for seed 1, 0.7 for seed 4.
      const double dx = fx - 0.3 - 0.1 * seed, dy = fy - 0.35;
      const bool sun = dx * dx + dy * dy < 0.02;
      std::uint8_t* p = img.row(y) + 3 * std::size_t{x};
      p[0] = sun ? 250 : static_cast<std::uint8_t>(r0 + 60 * fy);
      p[1] = sun ? 210 : static_cast<std::uint8_t>(g0 + 50 * fx);
      p[2] = sun ? 90 : static_cast<std::uint8_t>(200 - 150 * fy);
    }
  return img;
}

// A file that cannot be opened gives an empty string, which decode_png then reports as unreadable.
// A missing reference therefore fails the test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The four collage photos of the reference cards: two JPEGs and two PNGs,
// landscape and portrait, so the tiles crop both ways.
std::vector<std::filesystem::path> four_photos(const test::TempDir& dir) {
  return {dir.write("a.jpg", encode_jpeg(gradient_photo(320, 240, 1))),
          dir.write("b.png", encode_png(gradient_photo(200, 300, 2))),
          dir.write("c.jpg", encode_jpeg(gradient_photo(300, 300, 3))),
          dir.write("d.png", encode_png(gradient_photo(360, 200, 4)))};
}

// The stored references are drawn from these values, so a change to one that shows on a card means
// writing the references again. Only the fields that belong to `kind` are filled beyond the common
// ones.
CardData reference_card(CardKind kind, CardSize size) {
  CardData card;
  card.kind = kind;
  card.size = size;
  card.duplicates_found = 12'480;
  card.bytes_you_can_get_back = 48'300'000'000;
  card.files_accounted_for = 86'214;
  card.lost = 0;
  card.source_count = 4;
  if (kind == CardKind::kReceipt) {
    card.savings_usd_per_year = 119.88;
    // A bare ampersand is not well-formed XML, so this name would break an SVG it was pasted into
    // unescaped.
    card.plan_names = "Drive & Photos";
  }
  if (kind == CardKind::kCertificate) card.date_text = "March 5, 2026";
  if (kind == CardKind::kLifeMap) {
    lifemap::LifeMap map;
    // The third numbers add up to photos_with_place: 900 + 420 + 130 + 60 + 12 + 1 = 1523. Keep
    // the two in step when adding a point.
    map.points = {{48.75, 2.25, 900}, {51.25, -0.25, 420}, {40.75, -74.25, 130},
                  {-33.75, 151.25, 60}, {35.75, 139.75, 12}, {64.25, -21.75, 1}};
    map.photos_with_place = 1523;
    map.countries = 6;
    map.cities = 9;
    map.year = 2019;
    card.life_map = map;
  }
  return card;
}

// Differences a renderer update may bring (anti-aliasing, a decoder's
// rounding) pass; a moved element, a wrong colour or a missing tile does not.
void expect_close(const Rgba& got, const Rgba& want) {
  // A failed ASSERT returns from this helper only, which is enough to keep the loop from indexing
  // `want` beyond its end. The calling test goes on to its next card.
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  std::size_t off = 0;
  int worst = 0;
  for (std::size_t i = 0; i < got.pixels.size(); i += 4) {
    int d = 0;
    // A pixel is judged by its worst channel, alpha included, so it counts once however many
    // channels moved.
    for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(got.pixels[i + c] - want.pixels[i + c]));
    if (d > 3) ++off;
    worst = std::max(worst, d);
  }
  const std::size_t pixels = got.pixels.size() / 4;
  // One pixel in a thousand may be off by more than 3: of the 756,000 in a 1200 × 630 card, 756
  // pass and 757 fail. The second limit catches a strong change in too few pixels to break the
  // first.
  EXPECT_LE(off * 1000, pixels) << off << " of " << pixels << " pixels differ by more than 3";
  EXPECT_LE(worst, 32) << "a channel differs by " << worst;
}

// Reads the header without decoding. Eight signature bytes and the first chunk's length and type
// come before the width, which is big-endian from byte 16: 1200 is 00 00 04 B0. The casts to an
// unsigned byte stop a negative char from spreading its sign into the higher bits. Input shorter
// than 24 bytes gives 0.
std::uint32_t png_width(std::string_view png) {
  return png.size() < 24 ? 0 : (std::uint32_t{static_cast<std::uint8_t>(png[16])} << 24) |
                                   (std::uint32_t{static_cast<std::uint8_t>(png[17])} << 16) |
                                   (std::uint32_t{static_cast<std::uint8_t>(png[18])} << 8) |
                                   static_cast<std::uint8_t>(png[19]);
}

TEST(CardReferences, EachKindAndSizeMatchesItsReference) {
  test::TempDir dir;
  const auto photos = four_photos(dir);
  // Set by tests/fixtures/cards/rewrite.sh: write the references instead.
  const char* rewrite_into = std::getenv("PM_CARD_REFERENCES_OUT");
  const std::filesystem::path references = std::filesystem::path(PM_SOURCE_DIR) / "tests/fixtures/cards";
  for (const CardKind kind : {CardKind::kReceipt, CardKind::kCertificate, CardKind::kLifeMap})
    for (const CardSize size : {CardSize::kPortrait, CardSize::kWide})
      for (const bool collage : {false, true}) {
        const std::string name = fmt::format("{}-{}-{}.png", cards::card_kind_word(kind),
                                             cards::card_size_word(size), collage ? "collage" : "plain");
        SCOPED_TRACE(name);
        CardData card = reference_card(kind, size);
        if (collage) card.collage = photos;
        auto png = render_card_png(card);
        ASSERT_TRUE(png) << png.error().text;
        const bool wide = size == CardSize::kWide;
        EXPECT_EQ(png->width, wide ? 1200u : 1080u);
        EXPECT_EQ(png->height, wide ? 630u : 1350u);
        // Counts the photos that reached the card, so one that failed to load shows here and not
        // just as a pixel difference. The wide life map draws two of the four.
        EXPECT_EQ(png->collage_drawn, collage ? (wide && kind == CardKind::kLifeMap ? 2u : 4u) : 0u);
        const Rgba got = decode_png(png->png);
        EXPECT_EQ(got.width, png->width);
        EXPECT_EQ(got.height, png->height);
        // An empty value counts as unset. The checks above run in this mode too, so a card of the
        // wrong size is still reported while references are written.
        if (rewrite_into && *rewrite_into) {
          auto written = write_new_file(std::filesystem::path(rewrite_into) / name, png->png);
          ASSERT_TRUE(written) << written.error();
          continue;
        }
        expect_close(got, decode_png(read_file(references / name)));
      }
}

TEST(CardRaster, SizesAndRefusals) {
  const std::string small = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20" viewBox="0 0 40 20">)"
                            R"(<rect width="40" height="20" fill="#e8a13a"/></svg>)";
  // Without a `kind` the drawing must succeed; with one, `says` is how the error text must begin.
  // The oversized case asks for 2^60 pixels, or 2^62 bytes at four each: that fits a 64-bit size
  // but would wrap to 0 in 32 bits.
  const struct {
    const char* name;
    std::string svg;
    std::uint32_t width, height;
    std::optional<CardErrorKind> kind;
    const char* says;
  } cases[] = {
      {"the canvas size", small, 40, 20, {}, ""},
      {"scaled to the asked size, each axis on its own", small, 80, 10, {}, ""},
      {"no width", small, 0, 20, CardErrorKind::kOther, "card size"},
      {"no height", small, 40, 0, CardErrorKind::kOther, "card size"},
      {"a size no buffer holds", small, 1u << 30, 1u << 30, CardErrorKind::kOther, "card size"},
      {"not XML", "<svg", 40, 20, CardErrorKind::kInvalidData, "card template: "},
      {"empty", "", 40, 20, CardErrorKind::kInvalidData, "card template: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = rasterize_card(c.svg, c.width, c.height);
    if (c.kind) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error().kind, *c.kind);
      EXPECT_THAT(png.error().text, StartsWith(c.says));
      continue;
    }
    ASSERT_TRUE(png) << png.error().text;
    // The 80 × 10 case tells stretching from fitting: keeping the proportions would leave a 20 ×
    // 10 picture in the middle, and the first and last pixels checked below would miss the fill.
    const Rgba rgba = decode_png(*png);
    ASSERT_EQ(rgba.width, c.width);
    ASSERT_EQ(rgba.height, c.height);
    // Filled edge to edge: the document was stretched, not letterboxed.
    for (const std::size_t i : {std::size_t{0}, rgba.pixels.size() - 4})
      EXPECT_EQ(std::vector<std::uint8_t>(rgba.pixels.begin() + i, rgba.pixels.begin() + i + 4),
                (std::vector<std::uint8_t>{0xe8, 0xa1, 0x3a, 0xff}));
  }
}

// Only family and weight vary, so two pictures can differ only through the face chosen. The family
// is inserted as it is and must hold no XML special characters.
std::string text_card(std::string_view family, int weight) {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="600" height="120" viewBox="0 0 600 120">)"
                     R"(<rect width="600" height="120" fill="#ffffff"/>)"
                     R"(<text x="20.0" y="80.0" font-family="{}" font-size="56.0" font-weight="{}" fill="#22252c")"
                     R"( text-anchor="start">Made with Photo Marmix</text></svg>)",
                     family, weight);
}

// The pixels of `svg` drawn at 600 × 120.
std::string raster(const std::string& svg) {
  // A failed drawing gives an empty string, and two of those would compare equal. The font test
  // therefore asserts that its first picture is not empty.
  auto png = rasterize_card(svg, 600, 120);
  EXPECT_TRUE(png) << png.error().text;
  if (!png) return {};
  const Rgba rgba = decode_png(*png);
  return std::string(rgba.pixels.begin(), rgba.pixels.end());
}

TEST(CardFonts, OnlyTheCardFontIsKnown) {
  // These pictures are compared exactly, without the tolerance of expect_close: they come from the
  // same renderer in the same process, so a single different byte means another face was used.
  const std::string nunito = raster(text_card("Nunito", 400));
  const std::string bold = raster(text_card("Nunito", 800));
  ASSERT_FALSE(nunito.empty());
  // Text was drawn at all, and the two weights are two faces.
  EXPECT_NE(nunito, raster(R"(<svg xmlns="http://www.w3.org/2000/svg" width="600" height="120">)"
                           R"(<rect width="600" height="120" fill="#ffffff"/></svg>)"));
  EXPECT_NE(nunito, bold);
  // Families the system has (or a generic one) still draw the card font.
  for (const char* family : {"DejaVu Sans", "serif", "monospace", "Liberation Mono"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(raster(text_card(family, 400)), nunito);
  }
}

// The child half of NoSystemFontIsNeeded: renders with whatever fontconfig
// setup its environment gives and writes the PNG where it is told.
TEST(CardFontsChild, RenderTo) {
  // An ordinary run has no such variable and skips. In the child, a failed assertion becomes a
  // nonzero exit status, which the parent checks.
  const char* out = std::getenv("PM_CARD_FONTS_CHILD_OUT");
  if (!out) GTEST_SKIP() << "runs only inside the card font test's child";
  auto png = render_card_png(reference_card(CardKind::kReceipt, CardSize::kWide));
  ASSERT_TRUE(png) << png.error().text;
  ASSERT_TRUE(write_new_file(out, png->png));
}

// Runs this binary again for a single test and returns the bytes it wrote to `name`. A separate
// process is needed because fontconfig loads its configuration once and keeps it. Use a different
// name for each call on the same folder.
std::string render_in_child(const test::TempDir& dir, const std::string& name,
                            const std::vector<std::string>& extra_env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=CardFontsChild.RenderTo";
  const std::string out = (dir / name).string();
  // Inherited FONTCONFIG_ variables are dropped, 11 being the length of that prefix, so
  // `extra_env` alone decides the font setup. The rest is passed on.
  std::vector<std::string> env = extra_env;
  env.push_back("PM_CARD_FONTS_CHILD_OUT=" + out);
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "FONTCONFIG_", 11) != 0) env.push_back(*e);
  // These pointers lead into the strings of `env`, so it must be complete by now: a later
  // push_back could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded, which keeps the child's test report out of the parent's.
  // Its standard error still comes through.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // The PNG may be read only once the child has ended. A child killed by a signal fails WIFEXITED,
  // so a crash counts as a failure too.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  return dir.read(name);
}

TEST(CardFonts, NoSystemFontIsNeeded) {
  test::TempDir dir;
  // A configuration without a single font folder: the machine seems to have
  // no fonts at all.
  const auto empty = dir.write("empty.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  // The first child sees the machine's usual font setup; in the second, FONTCONFIG_FILE replaces
  // it. The width check below keeps two equal files that are not the wide card from passing.
  const std::string with_fonts = render_in_child(dir, "with.png", {});
  const std::string without_fonts = render_in_child(dir, "without.png", {"FONTCONFIG_FILE=" + empty.string()});
  ASSERT_FALSE(with_fonts.empty());
  EXPECT_EQ(png_width(with_fonts), 1200u);
  EXPECT_EQ(with_fonts, without_fonts);
}

// A JPEG of exactly `total` bytes: a real picture padded with comment
// segments right after its start marker.
std::string jpeg_of_size(const std::string& jpeg, std::size_t total) {
  // `total` must equal the picture's size or exceed it by at least 4, the size of an empty
  // segment. The subtraction is unsigned and would wrap for a smaller total.
  std::string padding;
  std::size_t need = total - jpeg.size();
  while (need > 0) {
    // A segment is its marker (2), its length (2) and up to 65,533 bytes.
    std::size_t body = std::min<std::size_t>(need - 4, 65'533);
    // A rest of 1 to 3 bytes could not hold another segment, so this one leaves 4 more. With
    // 65,539 to fill, a full body would leave 2; at 65,529 it leaves 6, a last segment with a body
    // of 2.
    if (need - (body + 4) > 0 && need - (body + 4) < 4) body -= 4;
    padding += "\xFF\xFE";
    // The length is big-endian and counts its own two bytes but not the marker. The largest body,
    // 65,533, thus gives 65,535, the most that two bytes hold.
    padding += static_cast<char>((body + 2) >> 8);
    padding += static_cast<char>((body + 2) & 0xFF);
    padding.append(body, 'p');
    need -= body + 4;
  }
  return jpeg.substr(0, 2) + padding + jpeg.substr(2);
}

TEST(CardRaster, EightMebibytePhotoIsDrawn) {
  test::TempDir dir;
  image::Image red = image::Image::make(image::ColorType::kRgb8, 64, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) std::memcpy(red.row(y) + 3 * x, "\xE0\x10\x10", 3);
  // The file is exactly at the limit, so the test also fixes that the limit itself is still
  // accepted.
  const std::string big = jpeg_of_size(encode_jpeg(red), cards::kMaxCollageBytes);
  ASSERT_EQ(big.size(), cards::kMaxCollageBytes);
  CardData card = reference_card(CardKind::kReceipt, CardSize::kPortrait);
  card.collage = {dir.write("big.jpg", big)};
  auto png = render_card_png(card);
  ASSERT_TRUE(png) << png.error().text;
  EXPECT_EQ(png->collage_drawn, 1u);
  // The one tile sits centred at y 1050..1240: its middle is the photo's red.
  const Rgba rgba = decode_png(png->png);
  // Column 540 is half of the 1080 width and row 1145 the middle of 1050 to 1240, which gives byte
  // 4,948,560. The tolerance of 6 leaves room for JPEG loss.
  const std::size_t at = (std::size_t{1145} * rgba.width + 540) * 4;
  EXPECT_NEAR(rgba.pixels[at], 0xE0, 6);
  EXPECT_NEAR(rgba.pixels[at + 1], 0x10, 6);
  EXPECT_NEAR(rgba.pixels[at + 2], 0x10, 6);
}

TEST(CardRaster, LifeMapWithoutDataIsInvalidInput) {
  CardData card = reference_card(CardKind::kLifeMap, CardSize::kWide);
  // The builder fills in the map for this kind, so it has to be taken out again. The error kind
  // differs from the one for a malformed SVG.
  card.life_map.reset();
  auto png = render_card_png(card);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind, CardErrorKind::kInvalidInput);
  EXPECT_EQ(png.error().text, "a life map card needs the map data");
}

}  // namespace
}  // namespace pm::platform
