#include "core/analysis/fingerprint.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#ifndef PM_CORE_VERSION
#error "PM_CORE_VERSION must be set by the build (core/CMakeLists.txt)"
#endif

namespace pm::analysis {
namespace {

// Version of the text below. Any change to how a record or the settings are
// rendered must change it, so that work stored under the old text is never
// mistaken for work of the new one.
constexpr std::string_view kScheme = "v1";

// Rendered text is handed to the hasher in pieces of about this size:
// large enough for BLAKE3's wide paths, small enough to never matter.
constexpr std::size_t kFlushAt = 64 * 1024;

// A record renders as `Media{name=value;...}` with every field in the order
// the struct declares it. A text is written as its byte length, ':' and its
// bytes, so no text can end early or run into the next field; an optional
// is `none` or `some(value)`, so an absent text never equals an empty one.
// Reals are written as their exact bits: every distinct double (0.0 and
// -0.0 included) renders apart.
class Renderer {
 public:
  explicit Renderer(hash::Blake3& hasher) : hasher_(hasher) {}

  void raw(std::string_view bytes) { buf_.append(bytes); }

  template <typename T>
  void field(std::string_view name, const T& value) {
    buf_.append(name);
    buf_.push_back('=');
    put(value);
    buf_.push_back(';');
  }

  void end_record() {
    buf_.append(std::string_view("}\n"));
    if (buf_.size() >= kFlushAt) flush();
  }

  void flush() {
    hasher_.update(std::string_view(buf_.data(), buf_.size()));
    buf_.clear();
  }

 private:
  void put(std::int64_t v) { fmt::format_to(std::back_inserter(buf_), "{}", v); }
  void put(std::uint32_t v) { fmt::format_to(std::back_inserter(buf_), "{}", v); }
  void put(bool v) { buf_.append(v ? std::string_view("true") : std::string_view("false")); }
  void put(double v) { fmt::format_to(std::back_inserter(buf_), "0x{:016x}", std::bit_cast<std::uint64_t>(v)); }
  void put(std::string_view v) {
    fmt::format_to(std::back_inserter(buf_), "{}:", v.size());
    buf_.append(v);
  }
  void put(const OptText& v) {
    if (!v) return none();
    some(*v);
  }
  void put(const GeoPoint& p) {
    raw("GeoPoint{");
    field("lat", p.lat);
    field("lon", p.lon);
    field("alt", p.alt);
    raw("}");
  }
  template <typename T>
  void put(const std::optional<T>& v) {
    if (!v) return none();
    some(*v);
  }

  void none() { raw("none"); }
  template <typename T>
  void some(const T& v) {
    raw("some(");
    put(v);
    buf_.push_back(')');
  }

  hash::Blake3& hasher_;
  fmt::memory_buffer buf_;
};

// Every field must be rendered below. Most new fields change the size, and
// this stops the build until the rendering follows.
static_assert(sizeof(Media) == 576, "a Media field was added or removed: render it in the fingerprint");

#define PM_FIELD(name) r.field(#name, m.name)

void render(Renderer& r, const Media& m) {
  r.raw("Media{");
  PM_FIELD(id);
  PM_FIELD(source_id);
  PM_FIELD(source_kind);
  PM_FIELD(root);
  PM_FIELD(rel);
  PM_FIELD(entry);
  PM_FIELD(display);
  PM_FIELD(size);
  PM_FIELD(blake3);
  PM_FIELD(kind);
  PM_FIELD(ext);
  PM_FIELD(width);
  PM_FIELD(height);
  PM_FIELD(orientation);
  PM_FIELD(decode_ok);
  PM_FIELD(ends_with_eoi);
  PM_FIELD(payload);
  PM_FIELD(phash);
  PM_FIELD(make);
  PM_FIELD(model);
  PM_FIELD(best_date);
  PM_FIELD(date_source);
  PM_FIELD(exif_dto);
  PM_FIELD(gps);
  PM_FIELD(burst_id);
  PM_FIELD(live_id);
  PM_FIELD(takeout_album);
  PM_FIELD(album);
  PM_FIELD(folder_name);
  PM_FIELD(collection);
  PM_FIELD(dev);
  PM_FIELD(inode);
  PM_FIELD(sc_title);
  PM_FIELD(sc_description);
  PM_FIELD(sc_geo);
  PM_FIELD(has_exif);
  PM_FIELD(camera_exposure);
  PM_FIELD(user_comment);
  PM_FIELD(capture_id);
  r.end_record();
}

#undef PM_FIELD

}  // namespace

std::string analysis_settings_fingerprint(const MediaList& files, const AnalysisSettings& settings,
                                          const hash::Blake3& stored_inputs) {
  hash::Blake3 hasher;
  Renderer r(hasher);
  r.raw(kScheme);
  r.raw(" " PM_CORE_VERSION " ");
  r.raw(settings_fingerprint_json(settings));
  r.raw("\n");
  for (const Media& m : files.items) render(r, m);
  r.flush();
  // digest() reads a finished copy of the state: the run's hasher is left
  // as it was.
  hasher.update(stored_inputs.digest());
  return hasher.hex();
}

}  // namespace pm::analysis
