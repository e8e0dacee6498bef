// Listing a zip's central directory: open the archive named by PM_BENCH_ZIP
// (bench/zip_list_vs_unzip.sh makes one of 100,000 members) and write every
// member name to /dev/null, as `unzip -Z1` prints them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/archive/zip.hpp"

namespace {

void BM_ListZip(benchmark::State& state) {
  const char* path = std::getenv("PM_BENCH_ZIP");
  if (!path) {
    state.SkipWithError("set PM_BENCH_ZIP");
    return;
  }
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string out;
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    auto a = pm::zip::Archive::open_owned(fd);
    if (!a) {
      state.SkipWithError(a.error().c_str());
      break;
    }
    out.clear();
    for (const auto& m : a->members()) {
      out += m.name;
      out += '\n';
    }
    if (::write(sink, out.data(), out.size()) < 0) state.SkipWithError("write");
  }
  ::close(sink);
}
BENCHMARK(BM_ListZip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
