/*
 * Builds a card's SVG as one string, to which elements are appended in painting order: canvas,
 * card body, collage tiles, footer, closing tag. The public functions at the end load the photos
 * and choose the card's drawing function; that function fixes the positions and wording and leaves
 * headers, panels and text to shared drawing elements. Whether at least one photo was loaded is
 * settled first, because it changes the panel's size and the number of figures beside a wide map.
 * Nothing is shared between calls, as each helper works on the string passed to it.
 */
#include "core/cards/layouts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace pm::cards {
namespace {

constexpr std::size_t kSvgReserve = 64 * 1024;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The whole file when it is a regular file (links followed) of at most
// kMaxCollageBytes; reading stops one byte past the limit, so a file that
// grows while it is read is refused too.
std::optional<std::string> read_collage_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one. Neither gets further than the regular-file
  // check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below, the early refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type and size to the file actually read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCollageBytes) return std::nullopt;
  // The extra byte lets the end of an unchanged file be seen without growing the buffer: 1000
  // bytes go into 1001, and the next read returns 0.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file has grown since its size was taken. The buffer doubles, but to
    // no more than one byte past the limit, and filling that byte proves the file too large.
    if (got == bytes.size()) {
      if (got > kMaxCollageBytes) return std::nullopt;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxCollageBytes + 1));
      if (got == bytes.size()) return std::nullopt;
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is tried again; any other error drops the photo, so a
      // partial image is never returned.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxCollageBytes) return std::nullopt;
  // Cuts off the unused tail, which is longer than one byte when the file shrank after its size
  // was taken.
  bytes.resize(got);
  return bytes;
}

// Judges by the leading bytes and not by the file's extension. Input shorter than a signature,
// even empty, matches neither, since substr then gives a shorter text.
std::optional<std::string_view> media_type_of(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return "image/png";
  return std::nullopt;
}

// Zero takes the plural: "0 cities", "1 city", "2 cities".
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

// A text given by the data, or nothing when it is absent or only blanks.
std::optional<std::string_view> given_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The canvas and its background.
void open_canvas(std::string& out, const SizeMetrics& m, std::string_view background) {
  // The svg element stays open here; render_card_svg appends its closing tag after everything
  // else.
  out += fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}">)", m.width,
                     m.height, m.width, m.height);
  // The background must come before all other drawing, because SVG paints later elements over
  // earlier ones.
  out += fmt::format(R"(<rect width="{}" height="{}" fill="{}"/>)", m.width, m.height, background);
}

struct PanelBox {
  double x, y, w, h;
};

// A collage takes its room from the panel's height in portrait and from its width otherwise. A
// portrait receipt is 780 high without photos and 580 with them; a wide one stays 390 high but
// narrows from 1088 to 730.
PanelBox panel_box(CardKind kind, CardSize size, bool has_collage) {
  if (size == CardSize::kPortrait) {
    const double bottom = has_collage ? 1020 : (kind == CardKind::kReceipt ? 1220 : 1190);
    return {80, 440, 920, bottom - 440};
  }
  const double height = kind == CardKind::kReceipt ? 630 - 180 - 60 : 630 - 180 - 86;
  return {56, 180, has_collage ? 730.0 : 1088.0, height};
}

void draw_receipt(std::string& out, const CardData& card, bool has_collage) {
  draw_card_header(out, card.size, "Storage receipt", "Every photo checked, file by file", false);
  const StatRow rows[] = {
      {"Duplicates found", text::format_thousands(card.duplicates_found), colour::kInk},
      {"Space you can get back", format_bytes_short(card.bytes_you_can_get_back), colour::kSavings},
      {"Files accounted for", text::format_thousands(card.files_accounted_for), colour::kInk},
      {"Lost", text::format_thousands(card.lost), card.lost == 0 ? colour::kNothingLost : colour::kInk},
      {"Sources checked", text::format_thousands(card.source_count), colour::kInk},
  };
  std::optional<PanelStatus> status;
  const double savings = card.savings_usd_per_year.value_or(0);
  // An absent, zero, negative, infinite or NaN saving is not printed. The status then falls back
  // to "0 lost", and when files were lost the receipt has no status at all.
  if (std::isfinite(savings) && savings > 0) {
    const auto plans = given_text(card.plan_names);
    // Missing or blank plan names give "cloud storage you can cancel"; "A + B" gives "A + B you
    // can cancel".
    status = PanelStatus{fmt::format("{}/yr", format_money(savings)),
                         fmt::format("{} you can cancel", plans ? *plans : "cloud storage")};
  } else if (card.lost == 0) {
    status = PanelStatus{"0 lost", "Everything accounted for"};
  }
  const PanelBox box = panel_box(CardKind::kReceipt, card.size, has_collage);
  draw_stat_panel(out, box.x, box.y, box.w, box.h, rows, status ? &*status : nullptr, card.size);
}

// The shortest decimal form, as the certificate's border inset and radius
// are written ("22", "37.4").
std::string shortest(double value) { return fmt::format("{}", value); }

void draw_certificate(std::string& out, const CardData& card, bool has_collage) {
  const SizeMetrics m = size_metrics(card.size);
  const bool portrait = card.size == CardSize::kPortrait;
  const double inset = portrait ? 22 : 14;
  const double w = m.width;
  const double h = m.height;
  out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="{}" fill="none" stroke="{}" stroke-width="{}"/>)",
                     shortest(inset), shortest(inset), number(w - 2 * inset), number(h - 2 * inset), shortest(inset),
                     colour::kAccent, portrait ? 6 : 4);
  // The second border is inset by 1.7 times the first, so its sides shrink by twice that, 3.4
  // times. In portrait that is 37.4 from each edge and 74.8 off the width; change the two factors
  // together.
  const double inner = 1.7 * inset;
  out += fmt::format(
      R"(<rect x="{}" y="{}" width="{}" height="{}" rx="{}" fill="none" stroke="{}" stroke-width="2" opacity="0.6"/>)",
      shortest(inner), shortest(inner), number(w - 3.4 * inset), number(h - 3.4 * inset), shortest(inset),
      colour::kAccent);

  const auto date = given_text(card.date_text);
  const std::string subtitle = date ? fmt::format("Issued {}", *date) : std::string("Every file checked, one by one");
  draw_card_header(out, card.size, "Certificate of completeness", subtitle, false);
  const StatRow rows[] = {
      {"Files accounted for", text::format_thousands(card.files_accounted_for), colour::kInk},
      {"Sources checked", text::format_thousands(card.source_count), colour::kInk},
      {"Duplicates set aside", text::format_thousands(card.duplicates_found), colour::kInk},
      {"Space you can get back", format_bytes_short(card.bytes_you_can_get_back), colour::kSavings},
  };
  // Unlike the receipt, the certificate always has a status, and it states the count even when
  // files were lost, as in "3 lost".
  const PanelStatus status{fmt::format("{} lost", text::format_thousands(card.lost)),
                           card.lost == 0 ? "Every photo and video accounted for" : "Some files still need a look"};
  const PanelBox box = panel_box(CardKind::kCertificate, card.size, has_collage);
  draw_stat_panel(out, box.x, box.y, box.w, box.h, rows, &status, card.size);

  // The seal on the panel's top right corner.
  const double cx = portrait ? 956 : box.w + 32;
  const double cy = portrait ? m.content_top + 10 : m.content_top + 6;
  const double r = portrait ? 58 : 34;
  out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}" stroke="{}" stroke-width="4"/>)", number(cx),
                     number(cy), number(r), colour::kAccent, colour::kWhite);
  // The tick is three points given as fractions of the radius around the centre, so it scales with
  // the seal. SVG's y grows downwards, so the point at +0.34 is the lowest.
  out += fmt::format(
      R"(<path d="M{} {} L{} {} L{} {}" fill="none" stroke="{}" stroke-width="{}" stroke-linecap="round" stroke-linejoin="round"/>)",
      number(cx - 0.42 * r), number(cy + 0.02 * r), number(cx - 0.1 * r), number(cy + 0.34 * r),
      number(cx + 0.45 * r), number(cy - 0.3 * r), colour::kWhite, number(0.16 * r));
}

void draw_life_map(std::string& out, std::span<const lifemap::MapPoint> points, double x, double y, double map_width,
                   CardSize size) {
  const double k = map_width / kWorldWidth;
  // The raw string needs the ~ delimiter because its text contains a bracket followed by a quote,
  // which would end a plain one. The path's d attribute is left open for the outline and closed by
  // the next piece.
  out += fmt::format(R"~(<g transform="translate({} {}) scale({:.4f})"><path d=")~", number(x), number(y), k);
  out += world_outline_path();
  out += fmt::format(R"(" fill="{}"/></g>)", colour::kLand);
  const double b = size == CardSize::kPortrait ? 6 : 4;
  for (const auto& point : points) {
    // Points use the same scale and offset as the outline's transform, so they must change
    // together to stay on the land. Latitude is measured down from 84, and a place beyond the
    // clamped range is drawn at the map's edge, not dropped: latitude -80 lands at -57.
    const double cx = (std::clamp(point.lon, -180.0, 180.0) + 180) * k + x;
    const double cy = (84 - std::clamp(point.lat, -57.0, 84.0)) * k + y;
    // A count of 0 is taken as 1, since the logarithm of 0 is minus infinity.
    const double count = static_cast<double>(std::max<std::uint64_t>(point.count, 1));
    // The radius grows with the logarithm of the count, so busy places don't swamp the map. In
    // portrait, 1 photo gives 6, 16 give 16.8, and from about 220 on it stays at 27.
    const double rd = std::min((std::log2(count) * 0.45 + 1) * b, 4.5 * b);
    out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}" opacity="0.22"/>)", number(cx), number(cy),
                       number(1.9 * rd), colour::kAccent);
    out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}" stroke="{}" stroke-width="1"/>)", number(cx),
                       number(cy), number(rd), colour::kAccent, colour::kLifeMapBackground);
  }
}

void figure(std::string& out, double x, double value_y, double label_y, double value_size, double label_size,
            Anchor anchor, std::uint64_t value, std::string_view label) {
  svg_text(out, x, value_y, value_size, kBold, colour::kAccent, anchor, text::format_thousands(value));
  svg_text(out, x, label_y, label_size, kRegular, colour::kMutedOnDark, anchor, label);
}

void draw_life_map_card(std::string& out, const CardData& card, const lifemap::LifeMap& map, bool has_collage) {
  const std::string title = map.year ? fmt::format("My {} on a map", *map.year) : std::string("My life map");
  const std::string subtitle =
      fmt::format("{} {} · {} {}", text::format_thousands(map.countries), plural(map.countries, "country", "countries"),
                  text::format_thousands(map.cities), plural(map.cities, "city", "cities"));
  // The header returns the height at which the content may start, and the map and figures below
  // are placed from it.
  const double top = draw_card_header(out, card.size, title, subtitle, true);
  const std::string_view countries = plural(map.countries, "country", "countries");
  const std::string_view cities = plural(map.cities, "city", "cities");
  const std::string_view photos = plural(map.photos_with_place, "photo on the map", "photos on the map");
  if (card.size == CardSize::kPortrait) {
    draw_life_map(out, map.points, 40, top + 30, 1000, card.size);
    // The figures sit 140 below the map's bottom edge, whose height follows from the width of 1000
    // and the world's proportions. A new map width must be changed here too.
    const double value_y = top + 30 + 1000.0 * kWorldHeight / kWorldWidth + 140;
    figure(out, 180, value_y, value_y + 44, 72, 28, Anchor::kMiddle, map.countries, countries);
    figure(out, 540, value_y, value_y + 44, 72, 28, Anchor::kMiddle, map.cities, cities);
    figure(out, 900, value_y, value_y + 44, 72, 28, Anchor::kMiddle, map.photos_with_place, photos);
  } else {
    draw_life_map(out, map.points, 56, top + 10, 730, card.size);
    // The wide map ends at 786 and the figures start at 820. With photos only one figure is kept
    // in that column; countries and cities can still be read in the subtitle.
    if (has_collage) {
      figure(out, 820, top + 70, top + 104, 54, 22, Anchor::kStart, map.photos_with_place, photos);
    } else {
      const double b = top + 50;
      figure(out, 820, b + 27, b + 27 + 30.8, 54, 22, Anchor::kStart, map.countries, countries);
      figure(out, 820, b + 147, b + 147 + 30.8, 54, 22, Anchor::kStart, map.cities, cities);
      figure(out, 820, b + 267, b + 267 + 30.8, 54, 22, Anchor::kStart, map.photos_with_place, photos);
    }
  }
}

}  // namespace

std::vector<CollageImage> load_collage_images(std::span<const std::filesystem::path> paths) {
  std::vector<CollageImage> images;
  for (const auto& path : paths) {
    // The limit counts accepted photos, so a skipped path uses up no place: of five paths with the
    // second unreadable, the other four are taken. Once four are in, no further file is read.
    if (images.size() == kMaxCollageImages) break;
    auto bytes = read_collage_file(path);
    if (!bytes) continue;
    const auto media_type = media_type_of(*bytes);
    if (!media_type) continue;
    images.push_back({std::string(*media_type), text::base64_encode(*bytes)});
  }
  return images;
}

Result<CardSvg> render_card_svg(const CardData& card) {
  // Checked before the photos are loaded, so a card that cannot be drawn costs no file reads. The
  // overload checks again because it can be called directly.
  if (card.kind == CardKind::kLifeMap && !card.life_map) return fail("a life map card needs the map data");
  const auto images = load_collage_images(card.collage);
  return render_card_svg(card, images);
}

Result<CardSvg> render_card_svg(const CardData& card, std::span<const CollageImage> collage) {
  if (card.kind == CardKind::kLifeMap && !card.life_map) return fail("a life map card needs the map data");
  collage = collage.first(std::min(collage.size(), kMaxCollageImages));
  // Decided by the photos loaded, not the paths named: a card whose paths were all skipped gets
  // the full-width or full-height layout.
  const bool has_collage = !collage.empty();
  const SizeMetrics m = size_metrics(card.size);

  CardSvg result;
  result.width = m.width;
  result.height = m.height;
  std::string& out = result.svg;
  std::size_t image_bytes = 0;
  // The embedded photos can far outweigh the drawing, so their size is added to the reserve to
  // avoid repeated copying as the text grows.
  for (const auto& image : collage) image_bytes += image.base64.size();
  out.reserve(kSvgReserve + image_bytes);

  switch (card.kind) {
    case CardKind::kReceipt:
      open_canvas(out, m, colour::kReceiptBackground);
      draw_receipt(out, card, has_collage);
      break;
    case CardKind::kCertificate:
      open_canvas(out, m, colour::kCertificateBackground);
      draw_certificate(out, card, has_collage);
      break;
    case CardKind::kLifeMap:
      open_canvas(out, m, colour::kLifeMapBackground);
      // Dereferencing the map relies on the check at the top of this function.
      draw_life_map_card(out, card, *card.life_map, has_collage);
      break;
  }
  const CollageSlots slots = collage_slots(collage.size(), card.size, card.kind == CardKind::kLifeMap);
  // The tiles and footer come after the card body, so they paint over it where they overlap. The
  // count comes from the drawing step because the slots may hold fewer photos than were loaded.
  result.collage_drawn = draw_collage_tiles(out, collage, slots);
  draw_card_footer(out, card.size, card.kind);
  out += "</svg>";
  return result;
}

}  // namespace pm::cards
