// One pair judged from pixels, as the cluster verdicts do it: a 24-megapixel
// JPEG and its quality-85 re-save, each read and decoded with
// decode_for_compare, then compare_pixels. Timed in one run against
//   floor:  bare TurboJPEG full decodes of both files from memory, into
//           buffers allocated once (the most favourable floor);
//   peer:   ImageMagick's `compare -metric MAE a.jpg b.jpg null:` on the same
//           two files (bench/setup.sh installs it).
// Prints medians and the ratios ours / floor (target at most 1.3) and
// peer / ours (target at least 10). Both ratios depend on how much entropy
// the picture holds: the generated one has sensor-like noise in every pixel.
// Usage:
//   compare_pair_bench [rounds] [photo.jpg]   (default 9 rounds and a
//   generated 6000 x 4000 photo; the re-save is always made here)
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/photo_picture.hpp"
#include "bench/scratch.hpp"
#include "core/analysis/compare_io.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "compare_pair_bench: %s\n", what.c_str());
  std::exit(1);
}


void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
    die("cannot write " + path.string());
}

double ms(const std::function<void()>& body) {
  const auto t0 = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::vector<std::string> args = {"compare", "-metric", "MAE", a.string(), b.string(), "null:"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "compare", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start ImageMagick's compare (run bench/setup.sh)");
  int status = 0;
  waitpid(pid, &status, 0);
  // 0: similar, 1: dissimilar; anything else is a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) die("compare failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  pm::bench::Scratch scratch("pm-compare-pair");
  pm::Result<Bytes> original = Bytes{};
  if (argc > 2) {
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("cannot open ") + argv[2]);
    std::uint8_t buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) original->insert(original->end(), buf, buf + n);
    ::close(fd);
  } else {
    original = pm::image::encode_jpeg(pm::bench::noisy_photo(6000, 4000), 92);
    if (!original) die(original.error());
  }
  const auto frame = pm::image::read_jpeg_frame(*original);
  if (!frame) die("not a JPEG");
  const std::uint32_t W = frame->width, H = frame->height;
  pm::DecodeBudget setup_budget(4ull << 30);
  pm::DecodeVerdict decoded = pm::decode_verdict(*original, setup_budget, UINT64_MAX);
  if (!std::holds_alternative<pm::DecodedPicture>(decoded)) die("cannot decode the generated JPEG");
  auto resaved = pm::image::encode_jpeg(std::get<pm::DecodedPicture>(decoded).image, 85);
  if (!resaved) die(resaved.error());
  decoded = pm::Refused{};
  write_file(scratch.dir / "a.jpg", *original);
  write_file(scratch.dir / "b.jpg", *resaved);

  pm::analysis::MediaList files;
  for (const auto* f : {&*original, &*resaved}) {
    pm::analysis::Media m;
    m.id = static_cast<std::int64_t>(files.size()) + 1;
    m.root = files.texts.intern(scratch.dir.string());
    m.rel = files.texts.add(files.size() == 0 ? "a.jpg" : "b.jpg");
    m.entry = files.texts.add("");
    m.size = static_cast<std::int64_t>(f->size());
    m.blake3 = files.texts.add(pm::hash::blake3_hex(std::span<const std::uint8_t>(*f)));
    m.ext = files.texts.intern("jpg");
    m.kind = files.texts.intern("photo");
    m.width = W;
    m.height = H;
    files.items.push_back(m);
  }
  pm::analysis::AnalysisSettings settings;
  pm::DecodeBudget budget(pm::analysis::effective_decode_budget(settings));
  auto ctx = pm::analysis::new_compare_context(files, settings, budget, std::nullopt, nullptr, std::nullopt);

  double tile = 0, mean = 0;
  auto ours = [&] {
    auto a = pm::analysis::decode_for_compare(ctx, 0);
    auto b = pm::analysis::decode_for_compare(ctx, 1);
    const auto* pa = pm::analysis::picture_of(a);
    const auto* pb = pm::analysis::picture_of(b);
    if (!pa || !pb) die("decode_for_compare failed");
    const auto diff = pm::analysis::compare_pixels(pa->image, pb->image);
    if (!diff) die("not comparable");
    tile = diff->tile;
    mean = diff->mean;
    pm::analysis::clear_cluster_caches(ctx);  // the next round reads and decodes again
  };

  tjhandle tj = tjInitDecompress();
  Bytes full_a(std::size_t(W) * H * 3), full_b(full_a.size());
  auto floor = [&] {
    if (tjDecompress2(tj, original->data(), original->size(), full_a.data(), W, 0, H, TJPF_RGB, 0) != 0 ||
        tjDecompress2(tj, resaved->data(), resaved->size(), full_b.data(), W, 0, H, TJPF_RGB, 0) != 0)
      die(tjGetErrorStr2(tj));
  };
  auto peer = [&] { run_compare(scratch.dir / "a.jpg", scratch.dir / "b.jpg"); };

  // Warm every path once, then interleave so load from other processes hits
  // all three alike.
  floor();
  ours();
  peer();
  std::vector<double> t_ours, t_floor, t_peer, r_floor, r_peer;
  for (int i = 0; i < rounds; ++i) {
    const double f = ms(floor), o = ms(ours), p = ms(peer);
    t_floor.push_back(f);
    t_ours.push_back(o);
    t_peer.push_back(p);
    r_floor.push_back(o / f);
    r_peer.push_back(p / o);
  }
  tjDestroy(tj);
  // The measuring step alone, on pictures already decoded.
  std::vector<double> t_pixels;
  {
    auto a = pm::analysis::decode_for_compare(ctx, 0);
    auto b = pm::analysis::decode_for_compare(ctx, 1);
    for (int i = 0; i < rounds; ++i)
      t_pixels.push_back(ms([&] {
        if (!pm::analysis::compare_pixels(pm::analysis::picture_of(a)->image, pm::analysis::picture_of(b)->image))
          die("not comparable");
      }));
    pm::analysis::clear_cluster_caches(ctx);
  }
  const pm::analysis::Counts counts = pm::analysis::finish_compare_context(ctx);

  std::printf("pair: %u x %u JPEG (%zu bytes) and its q85 re-save (%zu bytes); tile %.2f, mean %.3f\n", W, H,
              original->size(), resaved->size(), tile, mean);
  std::printf("ours (2 x decode_for_compare + compare_pixels): %8.2f ms\n", median(t_ours));
  std::printf("bare TurboJPEG full decode of both:             %8.2f ms   ours / floor %.2f (target <= 1.3)\n",
              median(t_floor), median(r_floor));
  std::printf("compare -metric MAE a.jpg b.jpg null:           %8.2f ms   peer / ours  %.1f (target >= 10)\n",
              median(t_peer), median(r_peer));
  std::printf("of which compare_pixels alone:                  %8.2f ms\n", median(t_pixels));
  std::printf("files read %llu, bytes read %llu, decode budget peak %llu bytes\n",
              static_cast<unsigned long long>(counts.files_read), static_cast<unsigned long long>(counts.bytes_read),
              static_cast<unsigned long long>(pm::decode_budget_peak(budget)));
  return 0;
}
