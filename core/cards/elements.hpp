// The drawing elements share cards are made of: text, the header with the
// mascot, the footer, the statistics panel, collage tiles, and the number
// formats every figure on a card is written with. Each element appends SVG
// text to a buffer; none reads a file or a database, so two cards drawn from
// the same data are the same text.
//
// Numbers written into the SVG have exactly one digit after the point
// (`number`), except where a caller writes a fixed integer: the root's and
// background's width and height, the panel's corner radius, font weights and
// the outer certificate border's stroke width.
//
// Texts from outside (plan names, dates) go through `svg_text`, which
// escapes them, so no input can break the document.
// Thread safety: every function is pure; the fixed drawings are read-only
// for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pm::cards {

enum class CardSize { kPortrait, kWide };
enum class CardKind { kReceipt, kCertificate, kLifeMap };

// The words the page sends ("portrait", "wide"; "receipt", "certificate",
// "life_map"); nothing for any other word (compared exactly).
std::optional<CardSize> card_size_from_word(std::string_view word);
std::optional<CardKind> card_kind_from_word(std::string_view word);
std::string_view card_size_word(CardSize size);
std::string_view card_kind_word(CardKind kind);

// The fixed measures of a canvas size.
struct SizeMetrics {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double content_top = 0;      // below the header
  double footer_font = 0;      // footer font size
  double footer_baseline = 0;  // receipt and life map; the certificate's lies 24 higher
};
SizeMetrics size_metrics(CardSize size);

// Every colour a card uses.
namespace colour {
inline constexpr std::string_view kReceiptBackground = "#f7f3ee";
inline constexpr std::string_view kCertificateBackground = "#f4e9da";  // also the life map's title
inline constexpr std::string_view kLifeMapBackground = "#2b2f38";      // also the map dots' outline
inline constexpr std::string_view kInk = "#22252c";                    // titles, values, closing line
inline constexpr std::string_view kMuted = "#636a77";                  // subtitles, labels, notes, footer
inline constexpr std::string_view kMutedOnDark = "#c9ced8";            // the life map's light texts
inline constexpr std::string_view kAccent = "#e8a13a";                 // dots, borders, seal
inline constexpr std::string_view kSavings = "#b45309";                // space to get back, headlines
inline constexpr std::string_view kNothingLost = "#15803d";
inline constexpr std::string_view kWhite = "#ffffff";
inline constexpr std::string_view kPanelLine = "#e6e0d8";
inline constexpr std::string_view kLand = "#4a5160";
}  // namespace colour

enum class Anchor { kStart, kMiddle, kEnd };
inline constexpr int kRegular = 400;
inline constexpr int kBold = 800;

// One collage photo ready to embed: "image/jpeg" or "image/png" and the
// file's bytes in standard Base64 with "=" padding.
struct CollageImage {
  std::string media_type;
  std::string base64;
};

// One row of a statistics panel.
struct StatRow {
  std::string label;
  std::string value;
  std::string_view value_colour;  // one of `colour`
};

// The closing block under a panel's rows.
struct PanelStatus {
  std::string headline;
  std::string note;
};

// The top-left corners of a card's collage squares and their side.
struct CollageSlots {
  struct Square {
    double x = 0;
    double y = 0;
  };
  std::vector<Square> squares;
  double side = 0;
};

// `value` with exactly one digit after the point, as every coordinate, size
// and radius is written ("210.0", "1001.7").
std::string number(double value);

// `text` with the five XML escapes for '"', '&', '\'', '<' and '>'; control
// characters below 32 other than the tab are dropped.
std::string xml_escape(std::string_view text);

// One `text` element with the attributes x, y, font-family "Nunito",
// font-size, font-weight (400 or 800), fill and text-anchor, in that order.
void svg_text(std::string& out, double x, double y, double font_size, int weight, std::string_view fill,
              Anchor anchor, std::string_view text);

// The mascot, the title (bold) and the subtitle of a card; answers the
// content top, where the card's body starts. `dark` for the life map.
double draw_card_header(std::string& out, CardSize size, std::string_view title, std::string_view subtitle,
                        bool dark);

// The mascot as a nested `svg` at (x, y), `width` wide, keeping its aspect.
void mascot_svg(std::string& out, double x, double y, double width);

// The accent dot and "Made with Photo Marmix" at the foot of every card;
// `kind` places it (the certificate's sits higher) and colours it.
void draw_card_footer(std::string& out, CardSize size, CardKind kind);

// The white panel of the receipt and the certificate at (x, y), w × h: its
// rows in order, dotted lines between them, and the closing block when
// `status` is given.
void draw_stat_panel(std::string& out, double x, double y, double w, double h, std::span<const StatRow> rows,
                     const PanelStatus* status, CardSize size);

// The squares `count` accepted photos go into on a card of this size; a
// wide life map holds at most two.
CollageSlots collage_slots(std::size_t count, CardSize size, bool life_map);

// Draws images and squares pairwise, as many as the shorter list holds, each
// photo cropped into its rounded square inside a white frame. Answers the
// number drawn.
std::size_t draw_collage_tiles(std::string& out, std::span<const CollageImage> images, const CollageSlots& slots);

// A byte count in decimal units: "999 bytes", "1.5 KB", "10 MB", "2000 TB".
std::string format_bytes_short(std::uint64_t bytes);

// A dollar amount: "$1,234", "$12.50", "$0.07"; cents round half away from
// zero and saturate at the unsigned 64-bit range.
std::string format_money(double amount);

// The mascot document, byte for byte the interface's mascot image.
std::string_view mascot_document();

// The world's land (no Antarctica) as SVG path data of closed M/L/Z outlines
// in a 360 × 141 plane, x = longitude + 180, y = 84 − latitude, one decimal
// at most. The same text on every call.
std::string_view world_outline_path();
inline constexpr int kWorldWidth = 360;
inline constexpr int kWorldHeight = 141;

}  // namespace pm::cards
