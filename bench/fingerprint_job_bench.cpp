// Whole-job benchmark of the scan's per-file work over many 12-megapixel
// JPEGs on all cores, against the bare floor in the same run: every file
// read with read() and decoded at full size by TurboJPEG, nothing else.
// Ours: one thread handing the files on (read_plain_file: budget) and one
// worker per core reading and hashing each (full read, BLAKE3) and then
// fingerprinting it (metadata, scaled decode, perceptual hash,
// signature, full decode with pixel digest, near-duplicate probe). Each side
// runs in a child process of its own, so peak RSS is its own. Prints files/s,
// peak RSS, ours/floor, and checks one read per file (bytes read from the
// sources equal the files' sizes).
// Usage: fingerprint_job_bench [count=1000] [folder=$TMPDIR/pm-fpjob-bench]
#include <fcntl.h>
#include <sys/wait.h>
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

#include "core/base/budget.hpp"
#include "core/scan/fingerprint_job.hpp"
#include "core/image/encode.hpp"
#include "core/scan/reading.hpp"
#include "core/sources/open.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fingerprint_job_bench: %s\n", what.c_str());
  std::exit(1);
}

// Computes colour gradients, a lighter disc in the red channel, sine bands in green and pixel
// noise. The fixed seed gives the same pixels on each run.
pm::image::Image base_picture(std::uint32_t w, std::uint32_t h) {
  pm::image::Image img = pm::image::Image::make(pm::image::ColorType::kRgb8, w, h);
  // Xorshift state, which must start non-zero: shifts and xors of zero give zero again, and the
  // noise would be a constant.
  std::uint32_t s = 2463534242u;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double u = double(x) / w, v = double(y) / h;
      const double d = std::hypot(u - 0.3, v - 0.4);
      const int noise = int(s % 25) - 12;
      row[3 * x] = std::uint8_t(std::clamp(90 + 100 * u + (d < 0.15 ? 60 : 0) + noise, 0.0, 255.0));
      row[3 * x + 1] = std::uint8_t(std::clamp(120 + 60 * v + 15 * std::sin(55 * v) + noise, 0.0, 255.0));
      row[3 * x + 2] = std::uint8_t(std::clamp(160 - 80 * u * v + noise, 0.0, 255.0));
    }
  }
  return img;
}

// Gives the paths of `count` JPEGs; if one or more are missing, all are written again. Existing
// files are judged by name alone, so a change to the picture or the quality shows only after the
// folder is emptied.
std::vector<fs::path> make_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) paths.push_back(dir / std::string("p").append(std::to_string(i)).append(".jpg"));
  const bool ready = std::all_of(paths.begin(), paths.end(), [](auto& p) { return fs::exists(p); });
  if (ready) return paths;
  const pm::image::Image base = base_picture(4000, 3000);
  std::atomic<int> next{0};
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      pm::image::Image img = pm::image::Image::make(pm::image::ColorType::kRgb8, 4000, 3000);
      for (int i; (i = next++) < count;) {
        // Restores the whole picture, which removes the block of the file before. The single copy
        // takes the rows to lie back to back, 12,000 bytes each. The block then starts at row 100
        // + (i % 40) * 64: for i = 39 it covers rows 2596 to 2659, inside the 3000.
        std::copy(base.row(0), base.row(0) + std::size_t(4000) * 3000 * 3, img.row(0));
        // A distinct block per file: every file has its own content.
        for (std::uint32_t y = 0; y < 64; ++y)
          for (std::uint32_t x = 0; x < 64 * 3; ++x) img.row(100 + y + (i % 40) * 64)[300 + x] = std::uint8_t(i * 7 + x);
        auto jpeg = pm::image::encode_jpeg(img, 90);
        if (!jpeg) die("encode failed");
        std::ofstream(paths[i], std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
      }
    });
  // Clearing joins the threads, so their writes are finished and no thread still indexes `paths`
  // when it is returned.
  threads.clear();
  return paths;
}

// Crosses the pipe of in_child as raw bytes, so its fields must stay plain values; a string or
// vector would arrive as a pointer into the child's memory.
struct Figures {
  double secs = 0;
  long peak_kib = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t digests = 0;
};

// Linux keeps the highest resident size so far in the VmHWM line. The 6 skips the label; without
// such a line the result is 0.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs `fn` in a child process; its figures come back through a pipe.
Figures in_child(const std::function<Figures()>& fn) {
  int p[2];
  if (::pipe(p) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    Figures f = fn();
    f.peak_kib = peak_rss_kib();
    if (::write(p[1], &f, sizeof f) != sizeof f) _exit(2);
    // _exit skips the flush of stdio buffers; a normal exit could print text again that the parent
    // had buffered before the fork.
    _exit(0);
  }
  ::close(p[1]);
  Figures f;
  // Waits for the child's figures. The write end was closed here first, so a child that ends
  // without writing gives end of file, a short read and an error instead of an endless wait.
  if (::read(p[0], &f, sizeof f) != sizeof f) die("child failed");
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

Figures bare_floor(const std::vector<fs::path>& paths, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  const auto start = Clock::now();
  {
    // The end of this block joins the pool, so the time taken after it covers every file.
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        tjhandle tj = tjInitDecompress();
        // Kept across files, so with pictures of one size the pixel buffer is allocated just once
        // per thread.
        Bytes file, pixels;
        for (std::size_t i; (i = next++) < paths.size();) {
          const int fd = ::open(paths[i].c_str(), O_RDONLY);
          file.resize(fs::file_size(paths[i]));
          std::size_t got = 0;
          while (got < file.size()) {
            const ssize_t n = ::read(fd, file.data() + got, file.size() - got);
            if (n <= 0) die("read");
            got += std::size_t(n);
          }
          ::close(fd);
          bytes += got;
          int w = 0, h = 0, sub = 0, cs = 0;
          if (tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &sub, &cs) != 0) die("header");
          // Three bytes per pixel without row padding, as pitch 0 in the decode call means: 4000 x
          // 3000 needs 36,000,000 bytes.
          pixels.resize(std::size_t(w) * h * 3);
          if (tjDecompress2(tj, file.data(), file.size(), pixels.data(), w, 0, h, TJPF_RGB, 0) != 0)
            die(tjGetErrorStr2(tj));
        }
        tjDestroy(tj);
      });
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), 0, bytes.load(), 0};
}

// The calling thread feeds `items` while the workers drain it. The end has a fixed order: the
// batcher goes, the queue closes, the workers are joined, and after that the time and bytes are
// taken.
Figures ours(const std::vector<fs::path>& paths, unsigned threads, pm::scan::DecodeCheck mode) {
  using namespace pm;
  DecodeBudget read_budget(scan::kDefaultReadBudget), decode_budget(scan::kDefaultDecodeLimit);
  read::ReadCounters counters;
  ScanToken token;
  scan::SizeCounts sizes;
  read::ReadContext ctx;
  ctx.read_budget = &read_budget;
  ctx.counters = &counters;
  ctx.token = &token;
  ctx.size_counts = &sizes;
  read::ItemQueue items(8);
  std::atomic<std::uint64_t> digests{0};
  FingerprintContext fctx;
  fctx.decode_budget = &decode_budget;
  fctx.read_budget = &read_budget;
  fctx.match_index = std::make_shared<sidestore::MatchIndex>(sidestore::MatchSettings{}, sidestore::StorePut{});
  // Counts the records with a pixel digest and stores nothing, so the measured time holds no
  // database writes from here.
  fctx.writer = [&](scan::ScannedFile&& r) {
    if (r.pixel_digest) ++digests;
    return true;
  };
  const std::uint64_t before = srcio::source_bytes_read();
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] { run_fingerprint_worker(items, counters, mode, threads, fctx); });
    {
      // The inner block destroys the batcher before the queue closes, so anything it passes on at
      // its end still finds the queue open.
      read::ItemBatcher batcher(items, counters, read_budget, nullptr);
      for (const auto& p : paths) {
        scan::ScannedFile rec;
        rec.rel_path = p.filename().string();
        rec.size = fs::file_size(p);
        rec.ext = "jpg";
        (void)read::read_plain_file(ctx, std::move(rec), scan::FileKind::photo, p.string(), batcher);
      }
    }
    items.close();
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), 0, srcio::source_bytes_read() - before,
          digests.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp") / "pm-fpjob-bench";
  const auto gen_start = Clock::now();
  const auto paths = make_files(dir, count);
  std::uint64_t total = 0;
  for (const auto& p : paths) total += fs::file_size(p);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%d files of 4000 x 3000, %.1f MB, %u threads (made in %.1f s)\n", count, total / 1e6, threads,
              std::chrono::duration<double>(Clock::now() - gen_start).count());
  // Warm the page cache once, so both sides read from memory.
  (void)in_child([&] { return bare_floor(paths, threads); });
  const Figures floor = in_child([&] { return bare_floor(paths, threads); });
  const Figures always = in_child([&] { return ours(paths, threads, pm::scan::DecodeCheck::always); });
  const Figures adaptive = in_child([&] { return ours(paths, threads, pm::scan::DecodeCheck::adaptive); });
  // The ratio is the side's time over the floor's: 12 s against 10 s prints 1.20, and the floor
  // itself prints 1.00. For 1000 files, 12 s is 83.3 files/s.
  auto line = [&](const char* name, const Figures& f) {
    std::printf("%-28s %8.1f files/s  peak RSS %7.1f MiB  ratio %.2f  bytes read %s sizes  digests %llu\n", name,
                count / f.secs, f.peak_kib / 1024.0, f.secs / floor.secs,
                f.bytes_read == total ? "==" : "!=", static_cast<unsigned long long>(f.digests));
  };
  line("bare TurboJPEG decode", floor);
  line("fingerprint job (always)", always);
  line("fingerprint job (adaptive)", adaptive);
  return 0;
}
