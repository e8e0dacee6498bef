/*
 * Draws SVG text into a PNG held in memory, using only the fonts linked into the program. The
 * first rendering builds the shared font configuration, or records why it could not be built. Each
 * call then installs a font map on its thread, parses the SVG, draws it on a cairo surface and
 * encodes that surface. The font map has to be in place before the document is drawn and is
 * removed on every way out, as are the GLib and cairo objects, through their owning wrappers. The
 * two card functions at the end chain drawing the SVG, rasterising it and writing the file, and
 * stop at the first failure.
 */
#include "platform/card_raster.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/base/sys.hpp"

extern "C" {
extern const unsigned char pm_card_font_regular_data[];
extern const unsigned char pm_card_font_regular_end[];
extern const unsigned char pm_card_font_extrabold_data[];
extern const unsigned char pm_card_font_extrabold_end[];
}

namespace pm::platform {
namespace {

using cards::CardErrorKind;
using cards::card_fail;

// `end` is one past the last byte, so the difference is the length. The view owns nothing; the
// arrays last as long as the program.
std::string_view embedded(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

// The font bytes as a sealed memory file, reachable by path for fontconfig
// and FreeType. The descriptor stays open for the life of the process:
// faces are opened by that path whenever a rendering first needs them.
Result<std::string> font_memory_file(const char* name, std::string_view bytes) {
  // Without MFD_ALLOW_SEALING the file starts out sealed against further seals, and the fcntl
  // below would fail.
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(io::os_error_text(errno));
  if (auto w = io::write_all(io::posix_sys(), fd, bytes); !w) {
    ::close(fd);
    return std::unexpected(std::move(w.error()));
  }
  // Sealed so nothing in the process can change the font under the renderer.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io::os_error_text(err));
  }
  // The path means this descriptor only inside this process and only while it is open, which is
  // why the success path does not close it.
  return fmt::format("/proc/self/fd/{}", fd);
}

// A configuration of the card font alone: no configuration file is read and
// no cache folder is named, so fontconfig neither sees system fonts nor
// writes a cache for this set.
struct CardFonts {
  FcConfig* config = nullptr;
  std::string error;
};

// The function-local static is built once even when several threads arrive together. A failure is
// kept as well: later calls get the same error text and do not try again.
const CardFonts& card_fonts() {
  static const CardFonts fonts = [] {
    CardFonts out;
    FcConfig* config = FcConfigCreate();
    if (!config) {
      out.error = "card font: no font configuration";
      return out;
    }
    const struct {
      const char* name;
      std::string_view bytes;
    } faces[] = {
        {"card-font-400", embedded(pm_card_font_regular_data, pm_card_font_regular_end)},
        {"card-font-800", embedded(pm_card_font_extrabold_data, pm_card_font_extrabold_end)},
    };
    for (const auto& face : faces) {
      auto path = font_memory_file(face.name, face.bytes);
      if (!path) {
        out.error = "card font: " + path.error();
        FcConfigDestroy(config);
        return out;
      }
      if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path->c_str()))) {
        out.error = "card font: fontconfig refused " + std::string(face.name);
        FcConfigDestroy(config);
        return out;
      }
    }
    // Set only after both faces were added, so a non-null config means the whole set is usable;
    // otherwise `error` tells why.
    out.config = config;
    return out;
  }();
  return fonts;
}

// The card fonts as this thread's default Pango font map for one rendering.
class ThreadFontMap {
 public:
  // The FreeType backend is asked for by name because only a fontconfig-based map accepts an
  // FcConfig. Pango gives null when it was built without that backend, and ok() reports it.
  explicit ThreadFontMap(FcConfig* config)
      : map_(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT)) {
    if (!map_) return;
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), config);
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map_));
  }
  ~ThreadFontMap() {
    if (!map_) return;
    // A later default on this thread is made afresh, never ours.
    pango_cairo_font_map_set_default(nullptr);
    // Drops the reference taken at construction; the thread default held one of its own.
    g_object_unref(map_);
  }
  ThreadFontMap(const ThreadFontMap&) = delete;
  ThreadFontMap& operator=(const ThreadFontMap&) = delete;
  bool ok() const { return map_ != nullptr; }

 private:
  PangoFontMap* map_;
};

// Frees a C object with its matching function when the scope ends, and does nothing for null.
// Copying is deleted because two owners would free the same object twice.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// g_object_unref takes an untyped pointer, so it needs this wrapper to match the Free(T*)
// parameter of Owned.
void unref_object(GObject* o) { g_object_unref(o); }
using Surface = Owned<cairo_surface_t, cairo_surface_destroy>;
using Cairo = Owned<cairo_t, cairo_destroy>;

// Cairo calls this repeatedly with successive pieces of the PNG; `closure` is the string that
// collects them.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

cards::CardResult<std::string> rasterize_card(std::string_view svg, std::uint32_t width, std::uint32_t height) {
  const auto& fonts = card_fonts();
  if (!fonts.config) return card_fail(CardErrorKind::kOther, fonts.error);
  // Declared before the SVG handle and the surface, so it is destroyed after them and the thread
  // default stays set throughout the drawing.
  ThreadFontMap font_map(fonts.config);
  if (!font_map.ok()) return card_fail(CardErrorKind::kOther, "card font: no font map");

  // The stream reads the caller's bytes in place: the null argument means there is nothing to
  // free, so `svg` must stay valid until the stream is gone.
  Owned<GObject, unref_object> stream(
      G_OBJECT(g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr)));
  GError* error = nullptr;
  Owned<GObject, unref_object> handle(G_OBJECT(rsvg_handle_new_from_stream_sync(
      G_INPUT_STREAM(stream.p), nullptr, RSVG_HANDLE_FLAG_UNLIMITED, nullptr, &error)));
  if (!handle.p) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return card_fail(CardErrorKind::kInvalidData, "card template: " + message);
  }
  RsvgHandle* rsvg = RSVG_HANDLE(handle.p);

  // Cairo takes its sizes as int, so a larger value would turn negative in the casts below.
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return card_fail(CardErrorKind::kOther, "card size");
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  // Cairo returns an error object rather than null when creation fails, so the status is what has
  // to be checked.
  if (cairo_surface_status(surface.p) != CAIRO_STATUS_SUCCESS) return card_fail(CardErrorKind::kOther, "card size");
  Cairo cr(cairo_create(surface.p));
  if (cairo_status(cr.p) != CAIRO_STATUS_SUCCESS) return card_fail(CardErrorKind::kOther, "card size");

  // The document fills the canvas, each axis scaled on its own; a card's
  // document is its canvas, so the scale is 1.
  double doc_width = width;
  double doc_height = height;
  if (gdouble w = 0, h = 0; rsvg_handle_get_intrinsic_size_in_pixels(rsvg, &w, &h) && w > 0 && h > 0) {
    doc_width = w;
    doc_height = h;
  }
  // A 600 × 300 document on a 1200 × 900 canvas is scaled by 2 across and 3 down. The viewport
  // below is in document units because the scale is already applied.
  cairo_scale(cr.p, width / doc_width, height / doc_height);
  const RsvgRectangle viewport{0, 0, doc_width, doc_height};
  if (!rsvg_handle_render_document(rsvg, cr.p, &viewport, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return card_fail(CardErrorKind::kOther, "card rendering: " + message);
  }
  // Completes any pending drawing before the pixels are read for the PNG.
  cairo_surface_flush(surface.p);

  std::string png;
  // A starting guess of one byte per pixel, a quarter of the raw ARGB size; the string grows if
  // the PNG needs more. The cast comes before the multiplication so that the product is not
  // computed in 32 bits.
  png.reserve(static_cast<std::size_t>(width) * height);
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface.p, append_png, &png);
  if (written != CAIRO_STATUS_SUCCESS) return card_fail(CardErrorKind::kOther, cairo_status_to_string(written));
  return png;
}

cards::CardResult<cards::CardPng> render_card_png(const cards::CardData& card) {
  auto svg = cards::render_card_svg(card);
  if (!svg) return card_fail(CardErrorKind::kInvalidInput, std::move(svg.error()));
  auto png = rasterize_card(svg->svg, svg->width, svg->height);
  if (!png) return std::unexpected(std::move(png.error()));
  // The sizes are those the SVG reported and the raster was made at, so they describe the bytes
  // they travel with.
  return cards::CardPng{std::move(*png), svg->collage_drawn, svg->width, svg->height};
}

cards::CardResult<cards::CardFile> save_card_to_cards_folder(const cards::CardData& card,
                                                             const std::filesystem::path& folder) {
  // Rendering finishes before the folder is touched, so a card that cannot be drawn leaves no file
  // behind.
  auto png = render_card_png(card);
  if (!png) return std::unexpected(std::move(png.error()));
  return cards::write_card_preview(*png, folder);
}

}  // namespace pm::platform
