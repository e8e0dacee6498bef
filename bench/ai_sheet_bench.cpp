// Helper of bench/ai_sheet_bench.sh:
//   ai_sheet_bench DIR [EVENTS]
//     sheet: one event of 50 camera photos whose 320-pixel thumbnails are
//       already cached; its contact sheet built (database rows, thumbnail
//       reads, decodes, shrinking, one 1600x1400 JPEG at quality 80) against
//       the floor of decoding the same 50 thumbnails from memory and encoding
//       one 1600x1400 JPEG at quality 80 with bare TurboJPEG.
//     rerun: EVENTS (default 2000) unchanged events of 3 photos each whose
//       answers are cached; the naming pass (sheets, cache look-ups,
//       suggestions stored, no client call) against building the same sheets
//       alone.
//     Prints the times and both ratios (best of 5 for the sheet; for the rerun one run
//     against the faster of two passes of sheets alone).
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/photo_picture.hpp"
#include "core/ai_names/cache.hpp"
#include "core/ai_names/job.hpp"
#include "core/ai_names/sheet.hpp"
#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "core/thumbs/thumbs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ai_sheet_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename T>
T must(pm::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
  return std::move(*r);
}
void must(pm::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Library {
  pm::db::JobDatabase db;
  pm::WritableRoots thumbs;
  fs::path src;
  int files = 0;
};

// An event of `photos` camera photos of `w` x `h`, planned under `key`.
void add_event(Library& lib, std::int64_t event_id, const std::string& key, int photos, std::uint32_t w,
               std::uint32_t h) {
  auto ev = must(lib.db.prepare("INSERT INTO organize_events(id, job_id, key, name, start_date, end_date, files, "
                                "assets, samples, source) VALUES (?1, 1, ?2, '', '2019-07-14', '2019-07-14', ?3, "
                                "?3, '[]', 'cluster')"),
                 "event");
  ev.bind(1, event_id).bind_text(2, key).bind(3, photos);
  must(ev.run(), "event");
  auto file = must(lib.db.prepare("INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, blake3, "
                                  "kind, ext) VALUES (1, 1, ?1, '', ?2, 0, ?3, 'photo', 'jpg')"),
                   "file");
  auto placed = must(lib.db.prepare("INSERT INTO organize_files(file_id, job_id, dest, event_id, kind) "
                                    "VALUES (?1, 1, 'd', ?2, 'event')"),
                     "placed");
  for (int p = 0; p < photos; ++p) {
    const int n = ++lib.files;
    const std::string rel = fmt::format("p{}.jpg", n);
    auto jpeg = must(pm::image::encode_jpeg(pm::bench::scene_photo(w, h, static_cast<std::uint32_t>(n)), 90), "jpeg");
    std::ofstream(lib.src / rel, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    file.reset();
    file.bind_text(1, rel).bind(2, static_cast<std::int64_t>(jpeg.size())).bind_text(3, fmt::format("b{:08x}", n));
    must(file.run(), "file");
    placed.reset();
    placed.bind(1, lib.db.last_insert_rowid()).bind(2, event_id);
    must(placed.run(), "placed");
  }
}

Library open_library(const fs::path& dir) {
  Library lib;
  fs::create_directories(dir / "src");
  lib.src = dir / "src";
  lib.db = must(pm::db::open_job_database(dir / "jobs.db"), "database");
  must(lib.db.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'bench', 0)"), "job");
  auto src = must(lib.db.prepare("INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', ?1)"), "source");
  src.bind_text(1, lib.src.string());
  must(src.run(), "source");
  lib.thumbs = must(pm::new_writable_roots(dir / "thumbs"), "thumbs");
  return lib;
}

std::vector<Bytes> cached_thumbs(Library& lib, const std::string& key) {
  std::vector<Bytes> out;
  for (auto id : must(pm::ai_names::event_photo_ids(lib.db, 1, key), "ids")) {
    auto where = must(pm::thumbs::load_file_location(lib.db, id), "location");
    if (!where) die("no location");
    out.push_back(read_all(must(pm::thumbs::thumb_path(lib.thumbs, *where, 320), "thumb path")));
  }
  return out;
}

// Decoding the thumbnails and encoding one 1600x1400 sheet, bare TurboJPEG.
std::size_t floor_sheet(tjhandle dec, tjhandle enc, const std::vector<Bytes>& thumbs, std::vector<std::uint8_t>& rgb,
                        std::vector<std::uint8_t>& sheet) {
  for (const auto& t : thumbs) {
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(dec, t.data(), t.size(), &w, &h, &sub, &cs) != 0) die("header");
    rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(dec, t.data(), t.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) die("decode");
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(enc, sheet.data(), 1600, 0, 1400, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0) != 0) die("encode");
  tjFree(out);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: ai_sheet_bench DIR [EVENTS]");
  const fs::path dir = argv[1];
  const int events = argc > 2 ? std::atoi(argv[2]) : 2000;
  const pm::thumbs::RenderContext ctx;

  // One 50-photo event.
  {
    Library lib = open_library(dir / "sheet");
    add_event(lib, 1, "c:1", 50, 2048, 1536);
    if (!must(pm::ai_names::build_contact_sheet(lib.db, 1, "c:1", lib.thumbs, ctx), "warm sheet")) die("no sheet");
    const auto thumbs = cached_thumbs(lib, "c:1");
    tjhandle dec = tjInitDecompress(), enc = tjInitCompress();
    std::vector<std::uint8_t> rgb, sheet(std::size_t(1600) * 1400 * 3, 24);
    double ours = 1e9, floor = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      floor_sheet(dec, enc, thumbs, rgb, sheet);
      floor = std::min(floor, seconds_since(t0));
      t0 = Clock::now();
      auto built = must(pm::ai_names::build_contact_sheet(lib.db, 1, "c:1", lib.thumbs, ctx), "sheet");
      ours = std::min(ours, seconds_since(t0));
      if (!built) die("no sheet");
    }
    tjDestroy(dec);
    tjDestroy(enc);
    fmt::print("sheet of 50 cached thumbnails: ours {:.2f} ms, bare TurboJPEG {:.2f} ms, ratio {:.2f}\n", ours * 1e3,
               floor * 1e3, ours / floor);
  }

  // A rerun over unchanged events.
  {
    Library lib = open_library(dir / "rerun");
    std::vector<pm::organize::PlanEvent> plan;
    must(lib.db.exec("BEGIN"), "begin");
    for (int e = 1; e <= events; ++e) {
      pm::organize::PlanEvent ev;
      ev.key = fmt::format("c:{}", e);
      ev.start = "2019-07-14 10:00:00";
      ev.source = "cluster";
      add_event(lib, e, ev.key, 3, 640, 480);
      plan.push_back(std::move(ev));
    }
    must(lib.db.exec("COMMIT"), "commit");
    must(lib.db.exec("INSERT INTO settings(job_id, key, value) VALUES (1, 'ai_names.enabled', '1')"), "setting");
    pm::ai_names::AiNamesPass pass;
    pass.job_id = 1;
    pass.thumb_roots = lib.thumbs;
    int asked = 0;
    pass.ask = [&asked](std::string_view, const pm::CancelFlag*) -> pm::ai_names::AiResult<std::string> {
      ++asked;
      return std::string("Picnic");
    };
    auto first = must(pm::ai_names::name_plan_events(lib.db, pass, plan), "first run");
    if (first.suggested + first.cached != static_cast<std::uint64_t>(events)) die("first run incomplete");

    // Sheets alone before and after the rerun, the faster counted, so
    // neither side gains from caches the other warmed.
    auto sheets_alone = [&] {
      const auto t0 = Clock::now();
      for (const auto& ev : plan)
        if (!must(pm::ai_names::build_contact_sheet(lib.db, 1, ev.key, lib.thumbs, ctx), "sheet")) die("no sheet");
      return seconds_since(t0);
    };
    double sheets = sheets_alone();
    asked = 0;
    const auto t0 = Clock::now();
    auto rerun = must(pm::ai_names::name_plan_events(lib.db, pass, plan), "rerun");
    const double ours = seconds_since(t0);
    if (asked != 0 || rerun.cached != static_cast<std::uint64_t>(events)) die("the rerun asked the client");
    sheets = std::min(sheets, sheets_alone());
    fmt::print("rerun over {} unchanged events: ours {:.2f} s, sheets alone {:.2f} s, ratio {:.2f}\n", events, ours,
               sheets, ours / sheets);
  }
  return 0;
}
