// Helper of bench/library_copy_vs_cp.sh, three modes:
//   library_copy_bench list SRC LIST
//     the scan's part: every file below SRC with its BLAKE3 and size, one
//     "blake3 size path" line each, written to LIST (not timed).
//   library_copy_bench copy LIST SRC DST WRITERS
//     write_copy of every listed file to the same relative path below DST,
//     WRITERS threads taking files in turn. Prints "copy SECONDS FILES BYTES".
//   library_copy_bench readback LIST SRC DST READERS
//     read_back_library_file (BLAKE3 and SHA-256, from the disk) of every
//     copy, READERS at once, each checked against its BLAKE3. Prints
//     "readback SECONDS FILES BYTES".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/roots.hpp"
#include "core/fs/write.hpp"
#include "core/hash/stream.hpp"
#include "core/library/copy.hpp"
#include "core/library/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "library_copy_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Entry {
  std::string blake3;
  std::uint64_t size = 0;
  std::string rel;
};

std::vector<Entry> read_list(const fs::path& list) {
  std::ifstream in(list);
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    fields >> e.blake3 >> e.size;
    std::getline(fields >> std::ws, e.rel);
    out.push_back(std::move(e));
  }
  return out;
}

int list(const fs::path& src, const fs::path& list) {
  std::ofstream out(list);
  for (const auto& it : fs::recursive_directory_iterator(src)) {
    if (!it.is_regular_file()) continue;
    auto d = pm::hashio::hash_file(it.path(), false, false);
    if (!d) die(d.error().text);
    out << d->blake3 << ' ' << d->bytes << ' ' << fs::relative(it.path(), src).native() << '\n';
  }
  return 0;
}

// Runs `work(i)` for every index on `threads` threads; gives the seconds.
template <typename Work>
double run_all(std::size_t count, int threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < count;) work(i);
      });
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int copy(const fs::path& list_file, const fs::path& src, const fs::path& dst, int writers) {
  const auto entries = read_list(list_file);
  auto roots = pm::library_writable_roots(dst);
  if (!roots) die(roots.error());
  const fs::path lib = roots->roots[0];
  std::uint64_t bytes = 0;
  for (const Entry& e : entries) {
    bytes += e.size;
    if (auto made = pm::create_folders(*roots, (lib / e.rel).parent_path()); !made) die(made.error());
  }
  const double secs = run_all(entries.size(), writers, [&](std::size_t i) {
    const Entry& e = entries[i];
    pm::hashio::ZipArchiveCache cache;
    const pm::hashio::SourceItem item{pm::hashio::ScanIdentity::blake3(e.blake3), src / e.rel, "", e.size};
    auto copied = pm::library::write_copy(*roots, lib / e.rel, item, cache);
    if (!copied) die(copied.error().text);
  });
  std::printf("copy %.3f %zu %llu\n", secs, entries.size(), static_cast<unsigned long long>(bytes));
  return 0;
}

int readback(const fs::path& list_file, const fs::path& dst, int readers) {
  const auto entries = read_list(list_file);
  const fs::path lib = fs::canonical(dst);
  std::uint64_t bytes = 0;
  for (const Entry& e : entries) bytes += e.size;
  const double secs = run_all(entries.size(), readers, [&](std::size_t i) {
    auto d = pm::library::read_back_library_file(lib, entries[i].rel);
    if (!d) die(d.error());
    if (d->blake3 != entries[i].blake3) die("BLAKE3 mismatch: " + entries[i].rel);
  });
  std::printf("readback %.3f %zu %llu\n", secs, entries.size(), static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 4) return list(argv[2], argv[3]);
  if (mode == "copy" && argc == 6) return copy(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "readback" && argc == 6) return readback(argv[2], argv[4], std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: library_copy_bench list SRC LIST | copy LIST SRC DST WRITERS | readback LIST SRC DST READERS\n");
  return 2;
}
