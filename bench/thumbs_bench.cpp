// make_thumb on one file, timed: median of N renders (file already in
// memory), printed as "make_thumb px=P median_ms=M".
// Usage: thumbs_bench --file PATH [--px 320] [--runs 9]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/schemes.hpp"
#include "core/thumbs/thumbs.hpp"

// Times repeated thumbnail renders of one file and prints the median. The file bytes and the
// render context are prepared once before the loop, so the samples cover only the make_thumb call.
// A failed render ends the run with status 1 and no median.
int main(int argc, char** argv) {
  std::string file;
  unsigned px = 320, runs = 9;
  // Options are read as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
    else if (!std::strcmp(argv[i], "--px")) px = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--runs")) runs = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened and an empty one both end up here.
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const auto ctx = pm::app::thumbs_render_context();
  std::vector<double> ms;
  for (unsigned r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = pm::thumbs::make_thumb(bytes, std::nullopt, px, ctx);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      std::fprintf(stderr, "render failed: %s\n", out.error().text.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 9 runs this is index 4, the middle; with 8 it is also index 4, the upper of the two
  // middle times.
  std::printf("make_thumb px=%u median_ms=%.2f\n", px, ms[ms.size() / 2]);
  return 0;
}
