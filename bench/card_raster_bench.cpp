// Helper of bench/card_raster.sh:
//   card_raster_bench DIR [RSVG_CONVERT]
//     For each card kind and size with four 1600x1200 camera-like JPEG
//     collage photos: our whole rendering (render_card_png: the photos read
//     and embedded, the SVG drawn, rasterised and encoded as PNG) against
//     rsvg-convert turning the same SVG text, written to DIR, into a PNG of
//     the same size. Best of 5 each; prints the times and the ratio per
//     card and over all six.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/photo_picture.hpp"
#include "core/image/encode.hpp"
#include "platform/card_raster.hpp"

// Times two ways of turning the same card into a PNG. The photos are written to DIR first, because
// the cards refer to them by path; then each card's SVG is saved there for the peer, and both
// sides run five rounds, one after the other. Our side runs inside this process, while the peer is
// started anew for each round. A failure on either side ends the program, so a printed total
// covers all six cards.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pm::cards::CardData;
using pm::cards::CardKind;
using pm::cards::CardSize;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "card_raster_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// Runs a program and waits for it, looking it up in PATH when its name has no slash. False covers
// a failed start, a death by signal and a nonzero exit code alike.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers reach into the strings of argv, which outlive the call. The list must end with
  // the null pointer added below.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's error messages are dropped, so the caller learns only that it failed.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CardData card_of(CardKind kind, CardSize size, const std::vector<fs::path>& photos) {
  CardData card;
  card.kind = kind;
  card.size = size;
  card.duplicates_found = 12'480;
  card.bytes_you_can_get_back = 48'300'000'000;
  card.files_accounted_for = 86'214;
  card.source_count = 4;
  card.collage = photos;
  if (kind == CardKind::kReceipt) {
    card.savings_usd_per_year = 119.88;
    card.plan_names = "Drive & Photos";
  }
  if (kind == CardKind::kCertificate) card.date_text = "March 5, 2026";
  if (kind == CardKind::kLifeMap) {
    pm::lifemap::LifeMap map;
    // Spreads 200 fixed points without random numbers. The first value runs from -40 to 59 and the
    // second stays within -170 to 169: i = 50 gives 10, -20 and 51.
    for (int i = 0; i < 200; ++i) map.points.push_back({-40.0 + (i * 7) % 100, -170.0 + (i * 37) % 340, 1u + i});
    map.photos_with_place = 20'100;
    map.countries = 31;
    map.cities = 140;
    card.life_map = map;
  }
  return card;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: card_raster_bench DIR [RSVG_CONVERT]");
  const fs::path dir = argv[1];
  const std::string rsvg = argc > 2 ? argv[2] : "rsvg-convert";
  std::vector<fs::path> photos;
  for (int i = 0; i < 4; ++i) {
    auto jpeg = pm::image::encode_jpeg(pm::bench::noisy_photo(1600, 1200), 90);
    if (!jpeg) die("encoding a photo: " + jpeg.error());
    photos.push_back(dir / fmt::format("photo{}.jpg", i));
    write_all(photos.back(), std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  }
  std::printf("four collage photos of %ju bytes each (1600x1200 JPEG)\n",
              static_cast<std::uintmax_t>(fs::file_size(photos[0])));

  double ours_total = 0, peer_total = 0;
  for (const CardKind kind : {CardKind::kReceipt, CardKind::kCertificate, CardKind::kLifeMap})
    for (const CardSize size : {CardSize::kPortrait, CardSize::kWide}) {
      const CardData card = card_of(kind, size, photos);
      const std::string name = fmt::format("{}-{}", pm::cards::card_kind_word(kind), pm::cards::card_size_word(size));
      // Drawn once and outside both timings. The peer gets this text and its width and height,
      // while our side draws the SVG again in every round.
      auto svg = pm::cards::render_card_svg(card);
      if (!svg) die(name + ": " + svg.error());
      const fs::path svg_path = dir / (name + ".svg");
      write_all(svg_path, svg->svg);

      double ours = 1e9, peer = 1e9;
      std::size_t png_bytes = 0;
      for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        auto png = pm::platform::render_card_png(card);
        // The clock is read before the result is checked, and the smallest of the five times is
        // kept, as the one least disturbed by other work.
        ours = std::min(ours, seconds_since(start));
        if (!png) die(name + ": " + png.error().text);
        png_bytes = png->png.size();
      }
      const std::string out = (dir / (name + "-peer.png")).string();
      for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        // The peer's time includes starting the process, reading the SVG file and writing the PNG
        // file. The --unlimited option lifts the XML parser's size limits, which embedded photos
        // can exceed.
        if (!run({rsvg, "--unlimited", "-w", std::to_string(svg->width), "-h", std::to_string(svg->height), "-o", out,
                  svg_path.string()}))
          die("rsvg-convert failed on " + svg_path.string());
        peer = std::min(peer, seconds_since(start));
      }
      ours_total += ours;
      peer_total += peer;
      std::printf("%-22s ours %7.1f ms (PNG %zu bytes)  rsvg-convert %7.1f ms (PNG %ju bytes)  ratio %.2fx\n",
                  name.c_str(), ours * 1000, png_bytes, peer * 1000,
                  static_cast<std::uintmax_t>(fs::file_size(out)), ours / peer);
    }
  // Divides the summed times, so slow cards weigh more than in a mean of the ratios: 10 against 20
  // ms and 90 against 30 ms give 100 / 50 = 2.00, not 1.75. Below 1 means ours is faster.
  std::printf("all six cards: ours %.1f ms, rsvg-convert %.1f ms, ratio %.2fx\n", ours_total * 1000,
              peer_total * 1000, ours_total / peer_total);
  return 0;
}
