// Helper of bench/compare_recall.sh and bench/compare_vs_peers.sh:
//   compare_tree_bench make DIR TRUTH COUNT [SEED] [KINDS] [WIDTHxHEIGHT]
//     writes a tree of about COUNT photos with known variants below DIR
//     (bench/variant_tree.hpp) and its truth to TRUTH, one line a file:
//     "path<TAB>kind<TAB>original", paths relative to DIR. KINDS is a
//     comma-separated list of variant kinds (default: all); WIDTHxHEIGHT
//     fixes the size of the originals (default: 12 to 24 MP).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/variant_tree.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: compare_tree_bench make DIR TRUTH COUNT [SEED] [KINDS] [WIDTHxHEIGHT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[1]) != "make") return usage();
  pm::bench::VariantTreeOptions opt;
  opt.count = std::size_t(std::atoll(argv[4]));
  if (argc > 5) opt.seed = std::uint32_t(std::atoll(argv[5]));
  if (argc > 6 && std::string(argv[6]) != "all") {
    opt.kinds.clear();
    std::stringstream list(argv[6]);
    for (std::string word; std::getline(list, word, ',');) {
      bool known = false;
      for (std::size_t k = 1; k < std::size(pm::bench::kVariantWords); ++k)
        if (pm::bench::kVariantWords[k] == word) {
          opt.kinds.push_back(static_cast<pm::bench::VariantKind>(k));
          known = true;
        }
      if (!known) {
        std::fprintf(stderr, "compare_tree_bench: unknown kind %s\n", word.c_str());
        return 2;
      }
    }
  }
  if (argc > 7) {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[7], "%ux%u", &w, &h) != 2 || w < 64 || h < 64) return usage();
    opt.sizes = {{w, h}};
  }
  const auto start = std::chrono::steady_clock::now();
  auto truth = pm::bench::make_variant_tree(argv[2], opt);
  if (!truth) {
    std::fprintf(stderr, "compare_tree_bench: %s\n", truth.error().c_str());
    return 1;
  }
  std::ofstream out(argv[3]);
  for (const auto& row : *truth)
    out << row.path << '\t' << pm::bench::variant_word(row.kind) << '\t' << row.original << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "compare_tree_bench: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("made %zu files in %.1fs\n", truth->size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
