// Helper of bench/photo_scan_vs_peers.sh, two modes:
//   photo_tree_bench make DIR COUNT [WIDTH HEIGHT]
//     writes a photo tree of COUNT JPEGs below DIR (folders of 100): about
//     70 % originals (each its own scene), 15 % exact copies of an original
//     and 15 % near copies (the same scene drawn at half size and encoded at
//     a lower quality), generated here and written on all cores. Prints
//     the number of files and bytes.
//   photo_tree_bench floor DIR
//     the bare decode floor: every *.jpg below DIR read with read() and
//     decoded once at full size by tjDecompress2, files shared out over all
//     cores. Prints "floor SECONDS FILES MEGAPIXELS".
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/decode_floor.hpp"
#include "bench/photo_picture.hpp"
#include "core/image/encode.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "photo_tree_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) die("cannot write " + p.string());
}

int make_tree(const fs::path& dir, int count, std::uint32_t w, std::uint32_t h) {
  const int copies = count * 15 / 100, nears = count * 15 / 100;
  const int originals = count - copies - nears;
  auto path_of = [&](int i) {
    const fs::path folder = dir / std::string("d").append(std::to_string(i / 100));
    return folder / ("IMG_" + std::to_string(10000 + i) + ".jpg");
  };
  for (int i = 0; i < count; i += 100) fs::create_directories(path_of(i).parent_path());
  std::atomic<int> next{0};
  std::atomic<std::uint64_t> bytes{0};
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      pool.emplace_back([&] {
        for (int i; (i = next++) < originals + nears;) {
          const bool near = i >= originals;
          const std::uint32_t scene = near ? std::uint32_t(i - originals) : std::uint32_t(i);
          auto img = near ? pm::bench::scene_photo(w / 2, h / 2, scene) : pm::bench::scene_photo(w, h, scene);
          auto jpeg = pm::image::encode_jpeg(img, near ? 75 : 90);
          if (!jpeg) die("encode failed");
          write_file(path_of(near ? originals + copies + (i - originals) : i), *jpeg);
          bytes += jpeg->size();
        }
      });
  }
  for (int i = 0; i < copies; ++i) {
    const fs::path from = path_of(i * 7 % originals), to = path_of(originals + i);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    bytes += fs::file_size(to);
  }
  std::printf("made %d files (%d originals, %d exact copies, %d near copies), %.1f MB\n", count, originals, copies,
              nears, bytes.load() / 1e6);
  return 0;
}

int decode_floor(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".jpg") paths.push_back(e.path());
  const auto start = Clock::now();
  const std::uint64_t pixels = pm::bench::decode_all_on_all_cores(paths, "photo_tree_bench");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("floor %.3f %zu %.1f\n", secs, paths.size(), pixels / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc >= 4) {
    const std::uint32_t w = argc > 5 ? std::uint32_t(std::atoi(argv[4])) : 2000;
    const std::uint32_t h = argc > 5 ? std::uint32_t(std::atoi(argv[5])) : 1500;
    return make_tree(argv[2], std::atoi(argv[3]), w, h);
  }
  if (mode == "floor" && argc >= 3) return decode_floor(argv[2]);
  std::fprintf(stderr, "usage: photo_tree_bench make DIR COUNT [WIDTH HEIGHT] | floor DIR\n");
  return 2;
}
