/*
 * Builds share cards piece by piece: the drawing functions append SVG text to the caller's buffer,
 * placing it by fixed measures per card size and escaping visible text in `svg_text`. A card's
 * body starts at the content top that the header function returns, and `collage_slots` works out
 * the squares that `draw_collage_tiles` then fills. The order of calls is the paint order, since
 * later SVG elements cover earlier ones. The root element is left to the caller. The only shared
 * data are the mascot and the world outline, both constant.
 */
#include "core/cards/elements.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"

// Only the addresses of these two symbols are used: the size is their difference, so the data
// needs no terminating NUL.
extern "C" const char pm_mascot_data[];
extern "C" const char pm_mascot_end[];

namespace pm::cards {
namespace {

constexpr std::string_view kFooterText = "Made with Photo Marmix";
// The footer text's width is taken as 0.52 s per character; the dot sits
// just left of it.
constexpr double kFooterChars = 22;
// `size()` counts bytes, which are characters only while the text is ASCII. A text of another
// length stops the build until `kFooterChars`, which places the dot, is changed too.
static_assert(kFooterText.size() == 22);

// The included file has to supply string literals, which become part of the binary.
constexpr std::string_view kWorldOutline =
#include "core/cards/world_outline.inc"
    ;

std::string_view anchor_word(Anchor anchor) {
  switch (anchor) {
    case Anchor::kStart: return "start";
    case Anchor::kMiddle: return "middle";
    case Anchor::kEnd: return "end";
  }
  return "start";
}

// The measures of a statistics panel, by size.
struct PanelMeasures {
  int corner;
  // `closing` is the height kept at the bottom for the status block; `max_step` caps the distance
  // between row baselines.
  double margin, row_font, closing, max_step, headline_font, note_font;
};

PanelMeasures panel_measures(CardSize size) {
  if (size == CardSize::kPortrait) return {28, 52, 40, 170, 88, 78, 32};
  return {18, 32, 27, 96, 54, 44, 22};
}

void dotted_line(std::string& out, double x1, double x2, double y) {
  // The round caps add 1 to both ends of a 2-long dash, so the marks are 4 long with gaps of 6.
  out += fmt::format(
      R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="2" stroke-dasharray="2 8" stroke-linecap="round"/>)",
      number(x1), number(y), number(x2), number(y), colour::kPanelLine);
}

}  // namespace

std::optional<CardSize> card_size_from_word(std::string_view word) {
  if (word == "portrait") return CardSize::kPortrait;
  if (word == "wide") return CardSize::kWide;
  return std::nullopt;
}

std::optional<CardKind> card_kind_from_word(std::string_view word) {
  if (word == "receipt") return CardKind::kReceipt;
  if (word == "certificate") return CardKind::kCertificate;
  if (word == "life_map") return CardKind::kLifeMap;
  return std::nullopt;
}

std::string_view card_size_word(CardSize size) { return size == CardSize::kPortrait ? "portrait" : "wide"; }

std::string_view card_kind_word(CardKind kind) {
  switch (kind) {
    case CardKind::kReceipt: return "receipt";
    case CardKind::kCertificate: return "certificate";
    case CardKind::kLifeMap: return "life_map";
  }
  return "receipt";
}

SizeMetrics size_metrics(CardSize size) {
  if (size == CardSize::kPortrait) return {1080, 1350, 440, 30, 1350 - 44};
  return {1200, 630, 180, 22, 630 - 26};
}

std::string number(double value) {
  // A value that rounds to zero from below would read "-0.0".
  if (std::fabs(value) < 0.05) value = 0;
  // Without an `L` specifier fmt ignores the locale, so the separator stays a point, as SVG
  // requires.
  return fmt::format("{:.1f}", value);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The cast matters where `char` is signed: UTF-8 bytes from 128 up would be negative there
      // and be dropped as below 32. Line breaks are dropped without a space, so "a\nb" becomes
      // "ab".
      default:
        // XML 1.0 has no place for these, not even as references.
        if (static_cast<unsigned char>(c) < 32 && c != '\t') break;
        out += c;
    }
  }
  return out;
}

// `y` is the text's baseline, not its top. Only `text` is escaped; `fill` is written as it stands.
void svg_text(std::string& out, double x, double y, double font_size, int weight, std::string_view fill,
              Anchor anchor, std::string_view text) {
  out += fmt::format(
      R"(<text x="{}" y="{}" font-family="Nunito" font-size="{}" font-weight="{}" fill="{}" text-anchor="{}">{}</text>)",
      number(x), number(y), number(font_size), weight, fill, anchor_word(anchor), xml_escape(text));
}

double draw_card_header(std::string& out, CardSize size, std::string_view title, std::string_view subtitle,
                        bool dark) {
  const SizeMetrics m = size_metrics(size);
  const std::string_view title_colour = dark ? colour::kCertificateBackground : colour::kInk;
  const std::string_view subtitle_colour = dark ? colour::kMutedOnDark : colour::kMuted;
  if (size == CardSize::kWide) {
    // The mascot spans x 56 to 184, which leaves 26 before the texts at 210.
    mascot_svg(out, 56, 40, 128);
    svg_text(out, 210, 98, 46, kBold, title_colour, Anchor::kStart, title);
    svg_text(out, 210, 142, 24, kRegular, subtitle_colour, Anchor::kStart, subtitle);
  } else {
    const double mid = m.width / 2.0;
    mascot_svg(out, mid - 110, 64, 220);
    svg_text(out, mid, 344, 64, kBold, title_colour, Anchor::kMiddle, title);
    svg_text(out, mid, 396, 30, kRegular, subtitle_colour, Anchor::kMiddle, subtitle);
  }
  return m.content_top;
}

void mascot_svg(std::string& out, double x, double y, double width) {
  // Only the document's content is carried over: its own size and
  // namespace declaration would fight the nested element's.
  const std::string_view doc = mascot_document();
  std::string_view inner;
  // The first '>' is taken as the end of the root's opening tag, so the document has to begin with
  // that tag. With no '>' at all the nested element stays empty.
  if (const auto open_end = doc.find('>'); open_end != std::string_view::npos) {
    inner = doc.substr(open_end + 1);
    if (const auto close = inner.find("</svg>"); close != std::string_view::npos) inner = inner.substr(0, close);
  }
  // The height follows the viewBox ratio, so the drawing fills its box: a width of 220 gives
  // 208.2.
  out += fmt::format(R"(<svg x="{}" y="{}" width="{}" height="{}" viewBox="70 80 372 352">)", number(x), number(y),
                     number(width), number(width * 352.0 / 372.0));
  out += inner;
  out += "</svg>";
}

void draw_card_footer(std::string& out, CardSize size, CardKind kind) {
  const SizeMetrics m = size_metrics(size);
  const double s = m.footer_font;
  const double y = kind == CardKind::kCertificate ? m.footer_baseline - 24 : m.footer_baseline;
  const double mid = m.width / 2.0;
  // Half the text's estimated width is 0.26 * s * 22. In portrait, s = 30 makes that 171.6, so the
  // text, centred at 546, starts near 374.4; the dot's centre is at 350.4 with radius 6.6, leaving
  // a gap of about 17.
  out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}"/>)", number(mid - 0.6 * s - 0.26 * s * kFooterChars),
                     number(y - 0.33 * s), number(0.22 * s), colour::kAccent);
  svg_text(out, mid + 0.2 * s, y, s, kBold, kind == CardKind::kLifeMap ? colour::kMutedOnDark : colour::kMuted,
           Anchor::kMiddle, kFooterText);
}

void draw_stat_panel(std::string& out, double x, double y, double w, double h, std::span<const StatRow> rows,
                     const PanelStatus* status, CardSize size) {
  // Within this function `pm` means these measures and hides the namespace of the same name.
  const PanelMeasures pm = panel_measures(size);
  out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="{}" fill="{}" stroke="{}" stroke-width="2"/>)",
                     number(x), number(y), number(w), number(h), pm.corner, colour::kWhite, colour::kPanelLine);
  const double p = pm.margin;
  if (!rows.empty()) {
    const double room = h - 2 * p - (status ? pm.closing : 0);
    // Rows share the room evenly up to the cap. A wide panel 330 high with a status has 330 - 64 -
    // 96 = 170: four rows step by 42.5, three would get 56.7 and are held to 54. The font does not
    // shrink with the step, and `h` must exceed the margins plus the closing block or the step
    // turns negative.
    const double g = std::min(room / static_cast<double>(rows.size()), pm.max_step);
    double baseline = y + p + 0.68 * g;
    for (std::size_t i = 0; i < rows.size(); ++i, baseline += g) {
      svg_text(out, x + p, baseline, pm.row_font, kRegular, colour::kMuted, Anchor::kStart, rows[i].label);
      svg_text(out, x + w - p, baseline, pm.row_font, kBold, rows[i].value_colour, Anchor::kEnd, rows[i].value);
      // The line falls 0.68 + 0.34 = 1.02 steps below the row's top, just past the boundary with
      // the next row; the last row gets none.
      if (i + 1 < rows.size()) dotted_line(out, x + p, x + w - p, baseline + 0.34 * g);
    }
  }
  if (status) {
    // Measured up from the panel's bottom, so the closing block stays put whatever the number of
    // rows.
    const double t = y + h - p - pm.closing;
    out += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="3" stroke-dasharray="14 10"/>)",
                       number(x + p), number(t), number(x + w - p), number(t), colour::kInk);
    const double headline_y = t + 0.56 * pm.closing;
    svg_text(out, x + w / 2, headline_y, pm.headline_font, kBold, colour::kSavings, Anchor::kMiddle, status->headline);
    svg_text(out, x + w / 2, headline_y + 1.45 * pm.note_font, pm.note_font, kRegular, colour::kMuted,
             Anchor::kMiddle, status->note);
  }
}

CollageSlots collage_slots(std::size_t count, CardSize size, bool life_map) {
  CollageSlots slots;
  if (count == 0) return slots;
  if (size == CardSize::kPortrait) {
    slots.side = 190;
    const double n = static_cast<double>(count);
    // Centres the row: three photos take 3 * 190 + 2 * 28 = 626, so the first starts at 227 and
    // the next ones 218 (side plus gap) further on. Five leave 9 at both edges; six would start at
    // -100.
    const double first = (size_metrics(size).width - (190 * n + 28 * (n - 1))) / 2;
    for (std::size_t i = 0; i < count; ++i) slots.squares.push_back({first + 218.0 * static_cast<double>(i), 1050});
  } else if (life_map) {
    slots.side = 150;
    slots.squares.push_back({820, 330});
    if (count >= 2) slots.squares.push_back({994, 330});
  } else {
    slots.side = 160;
    // Rounds up, as an odd last photo takes a row of its own in the left column. Three photos make
    // two rows, 344 high, centred in the 390 below the content top at 180, so y0 is 203. Two rows
    // are the most that fit that height.
    const double rows = static_cast<double>(count - count / 2);
    const double y0 = (390 - (160 * rows + 24 * (rows - 1))) / 2 + 180;
    for (std::size_t i = 0; i < count; ++i)
      slots.squares.push_back({i % 2 == 0 ? 820.0 : 1004.0, y0 + static_cast<double>(i / 2) * 184});
  }
  return slots;
}

std::size_t draw_collage_tiles(std::string& out, std::span<const CollageImage> images, const CollageSlots& slots) {
  const std::size_t drawn = std::min(images.size(), slots.squares.size());
  const double side = slots.side;
  for (std::size_t i = 0; i < drawn; ++i) {
    const auto [x, y] = slots.squares[i];
    // The clip ids restart at tile1 on every call, so one document can hold the tiles of a single
    // call only, or ids would repeat.
    const std::size_t k = i + 1;
    out += fmt::format(R"(<clipPath id="tile{}"><rect x="{}" y="{}" width="{}" height="{}" rx="{}"/></clipPath>)", k,
                       number(x), number(y), number(side), number(side), number(0.08 * side));
    // The frame reaches 6 beyond the photo on all sides and must come before the image, which is
    // painted over it.
    out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="{}" fill="{}"/>)", number(x - 6),
                       number(y - 6), number(side + 12), number(side + 12), number(0.08 * side + 4), colour::kWhite);
    // The `~` delimiter is needed because the text itself contains `)"`, which would end a plain
    // raw string. "slice" scales the photo to cover the square, and the clip cuts off the rest.
    out += fmt::format(
        R"~(<image x="{}" y="{}" width="{}" height="{}" preserveAspectRatio="xMidYMid slice" clip-path="url(#tile{})" href="data:{};base64,)~",
        number(x), number(y), number(side), number(side), k, images[i].media_type);
    out += images[i].base64;
    out += "\"/>";
  }
  return drawn;
}

std::string format_bytes_short(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Stops at the last unit, so larger counts keep growing in TB. 1,500,000 bytes start as 1500 KB
  // and become 1.5 MB after one division.
  while (v >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  if (v < 10) {
    // One decimal, rounded half away from zero, then a bare ".0" dropped:
    // 9.96 reads 10, not 10.0.
    const double tenths = std::round(v * 10);
    const auto whole = static_cast<std::uint64_t>(tenths) / 10;
    const auto frac = static_cast<std::uint64_t>(tenths) % 10;
    if (frac == 0) return fmt::format("{} {}", whole, kUnits[unit]);
    return fmt::format("{}.{} {}", whole, frac, kUnits[unit]);
  }
  return fmt::format("{} {}", static_cast<std::uint64_t>(std::round(v)), kUnits[unit]);
}

std::string format_money(double amount) {
  const double scaled = std::round(amount * 100);
  // Stays 0 when both comparisons below fail, as they do for NaN. The upper bound is 2^64, which a
  // double holds exactly; it is tested before the cast because converting an out-of-range double
  // to an integer is undefined.
  std::uint64_t cents = 0;
  // Saturate: NaN and negatives read $0, anything past the range its top.
  if (scaled >= 18446744073709551616.0) cents = std::numeric_limits<std::uint64_t>::max();
  else if (scaled > 0) cents = static_cast<std::uint64_t>(scaled);
  // Whole dollars lose their cents: 123400 reads $1,234, while 1250 reads $12.50. The `:02` keeps
  // 7 cents as $0.07.
  if (cents % 100 == 0) return fmt::format("${}", text::format_thousands(cents / 100));
  return fmt::format("${}.{:02}", text::format_thousands(cents / 100), cents % 100);
}

std::string_view mascot_document() {
  return {pm_mascot_data, static_cast<std::size_t>(pm_mascot_end - pm_mascot_data)};
}

std::string_view world_outline_path() { return kWorldOutline; }

}  // namespace pm::cards
