/*
 * Makes repeatable test pictures and moves them to and from disk, runs outside programs, and
 * builds EXIF data byte by byte. Pictures depend only on their size and, for the photo-like one, a
 * seed that drives a small generator. An orientation is added to a JPEG by wrapping the block from
 * exif_block in a segment and splicing it in, with no re-encoding.
 */
#include "tests/support/images.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace pm::test {

namespace {
// A xorshift step that updates the caller's state in place. A state of 0 would stay 0 for good.
std::uint32_t next(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }
}  // namespace

image::Image photo_like(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // Unsigned arithmetic wraps, and the added constant gives seed 0 a state other than 0.
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (int i = 0; i < 8; ++i) next(s);
  // The remainder is at most 99999, so hi itself is never reached. The order of draws is part of
  // the result: one more or one fewer call changes everything drawn after it.
  auto rnd = [&](double lo, double hi) { return lo + (hi - lo) * (next(s) % 100000) / 100000.0; };
  image::Image img = image::Image::make(image::ColorType::kRgb8, w, h);
  const double gx[3] = {rnd(-120, 120), rnd(-120, 120), rnd(-120, 120)};
  const double gy[3] = {rnd(-120, 120), rnd(-120, 120), rnd(-120, 120)};
  const double base[3] = {rnd(60, 190), rnd(60, 190), rnd(60, 190)};
  struct Shape {
    double cx, cy, r, col[3];
    bool disc;
  };
  std::vector<Shape> shapes;
  for (int i = 0; i < 7; ++i)
    shapes.push_back({rnd(0, 1), rnd(0, 1), rnd(0.06, 0.3), {rnd(0, 255), rnd(0, 255), rnd(0, 255)}, i % 2 == 0});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      double c[3];
      for (int k = 0; k < 3; ++k) c[k] = base[k] + gx[k] * (u - 0.5) + gy[k] * (v - 0.5);
      for (const Shape& sh : shapes) {
        // Both distances are measured in units of the longer side, which keeps discs round. In a
        // 200x100 picture the full width spans 1.0 and the full height 0.5.
        const double dx = (u - sh.cx) * w / std::max(w, h), dy = (v - sh.cy) * h / std::max(w, h);
        const bool in = sh.disc ? dx * dx + dy * dy < sh.r * sh.r : std::fabs(dx) < sh.r && std::fabs(dy) < sh.r * 0.6;
        if (in)
          for (int k = 0; k < 3; ++k) c[k] = 0.3 * c[k] + 0.7 * sh.col[k];
      }
      // One draw per pixel, from -8 to 8, is added to all three channels, so the noise changes
      // brightness more than colour.
      const double noise = static_cast<double>(next(s) % 17) - 8;
      std::uint8_t* p = img.row(y) + 3 * std::size_t{x};
      for (int k = 0; k < 3; ++k) p[k] = clamp8(c[k] + noise);
    }
  return img;
}

image::Image blocks(std::uint32_t w, std::uint32_t h) {
  static const std::uint8_t kColours[6][3] = {{250, 10, 10}, {10, 240, 20}, {20, 30, 230},
                                              {240, 240, 20}, {5, 5, 5}, {200, 200, 200}};
  image::Image img = image::Image::make(image::ColorType::kRgb8, w, h);
  // Blocks are 7 pixels wide and 5 high. At x=15, y=6 the index is (2 + 2*1) % 6 = 4, the
  // near-black entry.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      std::memcpy(img.row(y) + 3 * std::size_t{x}, kColours[(x / 7 + 2 * (y / 5)) % 6], 3);
  return img;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_pnm(const std::filesystem::path& path, const image::Image& img) {
  std::ofstream out(path, std::ios::binary);
  const bool grey = img.type == image::ColorType::kGrey8;
  out << (grey ? "P5\n" : "P6\n") << img.width << ' ' << img.height << "\n255\n";
  // PNM rows have no padding, so writing the buffer in one go relies on rows that lie directly
  // after one another.
  out.write(reinterpret_cast<const char*>(img.data.get()), static_cast<std::streamsize>(img.size_bytes()));
}

bool run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. argv needs at least
  // the program name, since args[0] is what gets looked up.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // Waiting here means that files the tool wrote are complete when this returns, and that no
  // zombie process stays behind.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes exif_block(std::uint16_t orientation, bool le) {
  auto u16 = [&](Bytes& b, std::uint16_t v) {
    if (le) {
      b.push_back(v & 0xFF);
      b.push_back(v >> 8);
    } else {
      b.push_back(v >> 8);
      b.push_back(v & 0xFF);
    }
  };
  auto u32 = [&](Bytes& b, std::uint32_t v) {
    if (le) {
      u16(b, v & 0xFFFF);
      u16(b, v >> 16);
    } else {
      u16(b, v >> 16);
      u16(b, v & 0xFFFF);
    }
  };
  // The byte-order mark tells a reader how to take every number after it, so it must agree with
  // the le flag used by u16 and u32.
  Bytes t = le ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  u16(t, 42);
  // The directory starts at offset 8, right after this header of 2 + 2 + 4 bytes.
  u32(t, 8);
  u16(t, 1);  // one entry
  u16(t, 274);
  u16(t, 3);
  u32(t, 1);
  // A 16-bit value sits in the first half of the 4-byte value field in either byte order, so the
  // zero padding follows it.
  u16(t, orientation);
  u16(t, 0);
  u32(t, 0);  // no next IFD
  return t;
}

Bytes with_exif_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  Bytes tiff = exif_block(orientation, false);
  Bytes seg = {0xFF, 0xE1};
  // The length counts its own 2 bytes but not the marker: 2 + 6 + 26 = 34, written as 00 22.
  const std::size_t len = 2 + 6 + tiff.size();
  seg.push_back(static_cast<std::uint8_t>(len >> 8));
  seg.push_back(static_cast<std::uint8_t>(len));
  // The explicit size keeps both zero bytes, which a plain C string conversion would drop.
  for (char c : std::string("Exif\0\0", 6)) seg.push_back(static_cast<std::uint8_t>(c));
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  // The input must hold at least the 2-byte start marker, which stays in front of the new segment.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace pm::test
