// A photo tree with known variants, for measuring how well near duplicates
// are found: families of an original camera JPEG and one kind of variant
// each (an exact copy, a re-encode, a half-size copy, a slight crop, a
// brightened copy, a HEIC made from it with heif-enc, a copy turned by its
// EXIF orientation alone, two more shots of its burst, or an unrelated
// look-alike), and the truth: which file is what of which original.
// Everything follows from the seed; the files of a family are made on one
// thread, families on all cores.
//
// Half of the variants keep the original's EXIF (camera, capture time) as
// most tools do, half carry none, so the pictures alone must link them.
// Burst shots and look-alikes are other pictures: each is its own family.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/photo_picture.hpp"
#include "core/base/result.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"

extern char** environ;

namespace pm::bench {

enum class VariantKind : std::uint8_t {
  original,
  exact,
  reencode,
  resize,
  crop,
  brightness,
  heic,
  rotated,
  burst,
  lookalike,
};

inline constexpr std::string_view kVariantWords[] = {"original", "exact",   "reencode", "resize", "crop",
                                                     "brightness", "heic", "rotated",  "burst",  "lookalike"};

inline std::string_view variant_word(VariantKind k) { return kVariantWords[static_cast<std::size_t>(k)]; }

// One file of the tree: its path below the tree, its kind and the path of
// the original it was made from or resembles (its own for an original).
// Burst shots and look-alikes are other pictures than their original.
struct TruthRow {
  std::string path;
  VariantKind kind = VariantKind::original;
  std::string original;
};

struct VariantTreeOptions {
  std::uint32_t seed = 1;
  std::size_t count = 100;  // files, about; whole families only
  // Sizes of originals, chosen per family; camera sizes of 12 to 24 MP.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {4000, 3000}, {4608, 3456}, {5184, 3888}, {6000, 4000}};
  // Variant kinds, one per family in turn (never `original`).
  std::vector<VariantKind> kinds = {VariantKind::exact,      VariantKind::reencode, VariantKind::resize,
                                    VariantKind::crop,       VariantKind::brightness, VariantKind::heic,
                                    VariantKind::rotated,    VariantKind::burst,    VariantKind::lookalike};
  unsigned threads = 0;  // 0: all cores
};

namespace variant_detail {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline void put32(Bytes& b, std::uint32_t v) {
  b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// Capture facts a camera writes: make and model, the capture time to the
// second ("YYYY:MM:DD HH:MM:SS"), its fraction, and the orientation.
struct Capture {
  std::string when;
  std::string subsec;
  std::uint16_t orientation = 1;
};

// An APP1 EXIF segment (little-endian TIFF): IFD0 with make, model,
// orientation and the EXIF IFD pointer; the EXIF IFD with the original
// capture time and its fraction.
inline Bytes exif_segment(const Capture& c) {
  struct Entry {
    std::uint16_t tag, type;
    std::string text;  // ASCII value, NUL added
    std::uint32_t number = 0;
  };
  const std::vector<Entry> ifd0 = {{0x010F, 2, "Marmix Labs", 0},
                                   {0x0110, 2, "ML-7", 0},
                                   {0x0112, 3, "", c.orientation},
                                   {0x8769, 4, "", 0}};
  const std::vector<Entry> exif = {{0x9003, 2, c.when, 0}, {0x9291, 2, c.subsec, 0}};
  const auto ifd_size = [](std::size_t n) { return std::uint32_t(2 + 12 * n + 4); };
  const std::uint32_t ifd0_at = 8, exif_at = ifd0_at + ifd_size(ifd0.size());
  std::uint32_t data_at = exif_at + ifd_size(exif.size());
  Bytes tiff = {'I', 'I', 42, 0};
  put32(tiff, ifd0_at);
  Bytes data;
  const auto write_ifd = [&](const std::vector<Entry>& entries) {
    put16(tiff, std::uint16_t(entries.size()));
    for (const Entry& e : entries) {
      put16(tiff, e.tag);
      put16(tiff, e.type);
      if (e.type == 2) {
        const std::uint32_t n = std::uint32_t(e.text.size() + 1);
        put32(tiff, n);
        if (n <= 4) {
          Bytes v(e.text.begin(), e.text.end());
          v.resize(4, 0);
          tiff.insert(tiff.end(), v.begin(), v.end());
        } else {
          put32(tiff, data_at + std::uint32_t(data.size()));
          data.insert(data.end(), e.text.begin(), e.text.end());
          data.push_back(0);
          if (data.size() % 2) data.push_back(0);
        }
      } else if (e.type == 3) {
        put32(tiff, 1);
        put16(tiff, std::uint16_t(e.number));
        put16(tiff, 0);
      } else {
        put32(tiff, 1);
        put32(tiff, e.tag == 0x8769 ? exif_at : e.number);
      }
    }
    put32(tiff, 0);
  };
  write_ifd(ifd0);
  write_ifd(exif);
  tiff.insert(tiff.end(), data.begin(), data.end());
  Bytes seg = {0xFF, 0xE1};
  const std::size_t len = 2 + 6 + tiff.size();
  seg.push_back(std::uint8_t(len >> 8));
  seg.push_back(std::uint8_t(len));
  seg.insert(seg.end(), {'E', 'x', 'i', 'f', 0, 0});
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  return seg;
}

// `jpeg` with an EXIF segment right after its start-of-image marker.
inline Bytes with_exif(const Bytes& jpeg, const Capture& c) {
  const Bytes seg = exif_segment(c);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

inline Result<image::Image> decode_jpeg(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return fail("cannot start TurboJPEG");
  int w = 0, h = 0, sub = 0, cs = 0;
  Result<image::Image> out = fail("cannot decode the original");
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    auto img = image::Image::make(image::ColorType::kRgb8, std::uint32_t(w), std::uint32_t(h));
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.row(0), w, 0, h, TJPF_RGB, 0) == 0) out = std::move(img);
  }
  tjDestroy(tj);
  return out;
}

inline image::Image crop(const image::Image& src, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                         std::uint32_t h) {
  auto out = image::Image::make(src.type, w, h);
  const unsigned bpp = image::bytes_per_pixel(src.type);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(src.row(y0 + y) + std::size_t{x0} * bpp, std::size_t{w} * bpp, out.row(y));
  return out;
}

inline image::Image brighter(const image::Image& src, int by) {
  auto out = image::Image::make(src.type, src.width, src.height);
  const auto in = src.bytes();
  std::uint8_t* o = out.row(0);
  for (std::size_t i = 0; i < in.size(); ++i) o[i] = std::uint8_t(std::min(255, in[i] + by));
  return out;
}

inline Result<void> write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) return fail("cannot write " + p.string());
  return {};
}

// Runs heif-enc on `from` (found on PATH, no shell between), writing `to`.
inline Result<void> heif_enc(const std::filesystem::path& from, const std::filesystem::path& to, int quality) {
  const std::string q = std::to_string(quality);
  std::vector<std::string> args = {"heif-enc", "-q", q, "-o", to.string(), from.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "heif-enc", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot run heif-enc (package libheif-examples)");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(to))
    return fail("heif-enc failed on " + from.string());
  return {};
}

struct Family {
  std::uint32_t index = 0;
  VariantKind kind = VariantKind::exact;
  std::vector<std::string> files;  // the original first
};

inline std::string capture_time(std::uint32_t seconds_from_start) {
  // 2021-01-01 00:00:00 onward; days of 28 to keep the arithmetic short.
  const std::uint32_t s = seconds_from_start % 60, m = seconds_from_start / 60 % 60,
                      h = seconds_from_start / 3600 % 24, day = seconds_from_start / 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u:%02u:%02u %02u:%02u:%02u", 2021 + day / 336, 1 + day / 28 % 12,
                1 + day % 28, h, m, s);
  return buf;
}

inline Result<void> make_family(const std::filesystem::path& dir, const Family& f, std::uint32_t seed,
                                const VariantTreeOptions& opt) {
  const std::uint32_t r = mix32(seed * 0x9e3779b9u + f.index);
  const auto [w, h] = opt.sizes[r % opt.sizes.size()];
  const std::uint32_t scene = mix32(seed ^ (f.index * 2654435761u));
  // One family an hour, so no two originals are one burst.
  const std::uint32_t at = f.index * 3600;
  const Capture taken{capture_time(at), "000", 1};
  const bool keep_exif = (mix32(r + 5) & 1) != 0;
  const auto encode = [](const image::Image& img, int q) { return image::encode_jpeg(img, q); };

  auto plain = encode(scene_photo(w, h, scene, {.grain_levels = 9}), 92);
  if (!plain) return fail(plain.error());
  const Bytes original = with_exif(*plain, taken);
  if (auto ok = write_file(dir / f.files[0], original); !ok) return ok;
  const std::filesystem::path variant = dir / f.files.at(1);
  const auto finish = [&](Result<Bytes> bytes) -> Result<void> {
    if (!bytes) return fail(bytes.error());
    return write_file(variant, keep_exif ? with_exif(*bytes, taken) : *bytes);
  };

  switch (f.kind) {
    case VariantKind::original:
    case VariantKind::exact:
      return write_file(variant, original);
    case VariantKind::rotated:
      return write_file(variant, with_exif(*plain, {taken.when, taken.subsec, std::uint16_t(r % 2 ? 6 : 8)}));
    case VariantKind::heic:
      return heif_enc(dir / f.files[0], variant, 50 + int(r % 40));
    case VariantKind::burst:
      for (std::size_t k = 1; k < f.files.size(); ++k) {
        const Shot moved{.dx = 0.006 * double(k), .dy = 0.003 * double(k), .grain = std::uint32_t(k), .grain_levels = 9};
        auto shot = encode(scene_photo(w, h, scene, moved), 92);
        if (!shot) return fail(shot.error());
        // 0.5 s apart, as a camera's burst mode takes them.
        const Capture c{capture_time(at + std::uint32_t(k / 2)), k % 2 ? "500" : "000", 1};
        if (auto ok = write_file(dir / f.files[k], with_exif(*shot, c)); !ok) return ok;
      }
      return {};
    case VariantKind::lookalike: {
      // Another subject in the same place, on another day.
      const Shot other{.dx = 0.03, .dy = -0.02, .recolour = r | 1, .grain = 7, .grain_levels = 9};
      auto shot = encode(scene_photo(w, h, scene, other), 92);
      if (!shot) return fail(shot.error());
      return write_file(variant, with_exif(*shot, {capture_time(at + 86400 * 3 + 1234), "250", 1}));
    }
    default:
      break;
  }
  auto pixels = decode_jpeg(original);
  if (!pixels) return fail(pixels.error());
  switch (f.kind) {
    case VariantKind::reencode:
      return finish(encode(*pixels, 60 + int(r % 36)));
    case VariantKind::resize:
      return finish(encode(area_resize(*pixels, w / 2, h / 2), 90));
    case VariantKind::crop: {
      // 1 to 5 % off the width and, independently, the height.
      const std::uint32_t cx = w * (1 + mix32(r + 1) % 5) / 100, cy = h * (1 + mix32(r + 2) % 5) / 100;
      const std::uint32_t x0 = cx * (mix32(r + 3) % 3) / 2, y0 = cy * (mix32(r + 4) % 3) / 2;
      return finish(encode(crop(*pixels, x0, y0, w - cx, h - cy), 92));
    }
    case VariantKind::brightness:
      return finish(encode(brighter(*pixels, 20), 92));
    default:
      return fail("unknown variant kind");
  }
}

}  // namespace variant_detail

// Writes the tree below `dir` (folders of 100 files) and gives its truth,
// in file order.
inline Result<std::vector<TruthRow>> make_variant_tree(const std::filesystem::path& dir,
                                                       const VariantTreeOptions& opt) {
  using variant_detail::Family;
  if (opt.kinds.empty() || opt.sizes.empty()) return fail("no kinds or sizes");
  std::vector<Family> families;
  std::vector<TruthRow> truth;
  std::size_t n = 0;
  const auto name = [&](VariantKind kind) {
    const std::size_t i = n++;
    return "d" + std::to_string(i / 100) + "/IMG_" + std::to_string(10000 + i) +
           (kind == VariantKind::heic ? ".heic" : ".jpg");
  };
  while (n < opt.count) {
    Family f;
    f.index = std::uint32_t(families.size());
    f.kind = opt.kinds[families.size() % opt.kinds.size()];
    f.files.push_back(name(VariantKind::original));
    truth.push_back({f.files[0], VariantKind::original, f.files[0]});
    const int extra = f.kind == VariantKind::burst ? 2 : 1;
    for (int k = 0; k < extra; ++k) {
      f.files.push_back(name(f.kind));
      truth.push_back({f.files.back(), f.kind, f.files[0]});
    }
    families.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < n; i += 100) std::filesystem::create_directories(dir / ("d" + std::to_string(i / 100)));

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::string first_error;
  {
    const unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < families.size();) {
          auto made = variant_detail::make_family(dir, families[i], opt.seed, opt);
          if (!made) {
            const std::lock_guard lock(mutex);
            if (first_error.empty()) first_error = made.error();
          }
        }
      });
  }
  if (!first_error.empty()) return fail(first_error);
  return truth;
}

}  // namespace pm::bench
