// The decode floor of photo benchmarks: every file read with read() into a
// reused buffer and decoded once at full size with TurboJPEG, on all cores.
// Gives the pixels decoded; a file that cannot be read or decoded ends the
// benchmark with "<who>: <why>".
#pragma once
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace pm::bench {

inline std::uint64_t decode_all_on_all_cores(const std::vector<std::filesystem::path>& paths, const char* who) {
  const auto die = [who](const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", who, what.c_str());
    std::exit(1);
  };
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> pixels{0};
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    pool.emplace_back([&] {
      tjhandle tj = tjInitDecompress();
      std::vector<std::uint8_t> file(1 << 20), out;
      for (std::size_t i; (i = next++) < paths.size();) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("open " + paths[i].string());
        std::size_t got = 0;
        for (;;) {
          if (got == file.size()) file.resize(file.size() * 2);
          const ssize_t n = ::read(fd, file.data() + got, file.size() - got);
          if (n < 0) die("read");
          if (n == 0) break;
          got += std::size_t(n);
        }
        ::close(fd);
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(tj, file.data(), got, &w, &h, &sub, &cs) != 0) die("header");
        out.resize(std::size_t(w) * h * 3);
        if (tjDecompress2(tj, file.data(), got, out.data(), w, 0, h, TJPF_RGB, 0) != 0) die(tjGetErrorStr2(tj));
        pixels += std::uint64_t(w) * h;
      }
      tjDestroy(tj);
    });
  pool.clear();  // joins
  return pixels.load();
}

}  // namespace pm::bench
