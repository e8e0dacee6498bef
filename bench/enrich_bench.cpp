// Helper of bench/enrich_bench.sh:
//   enrich_bench DIR COUNT
//     writes COUNT camera-sized JPEGs (12 to 24 MP, baseline and progressive;
//     heads without APP segments, with JFIF, or with EXIF) below DIR/src,
//     then times on one thread:
//       floor:    each source read with read() and written again (as the copy
//                 and as a head of the size ours writes), each file fsynced;
//       ours:     enrich_metadata (date, offset, position, caption), then the
//                 copy and the saved head written and fsynced (floor and ours
//                 take turns file by file); then both again without fsync,
//                 as exiftool writes;
//       exiftool: one `exiftool -overwrite_original -@ ARGS` process writing
//                 the same tags into copies of the sources (one -execute per
//                 file).
//     Prints the three times and the two ratios.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/photo_picture.hpp"
#include "core/hash/hash.hpp"
#include "core/repair/enrich.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "enrich_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes encode(std::uint32_t w, std::uint32_t h, bool progressive, std::uint32_t seed) {
  pm::image::Image img = pm::bench::scene_photo(w, h, seed);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, img.row(0), int(w), 0, int(h), TJPF_RGB, &out, &size, TJSAMP_420, 90,
                  progressive ? TJFLAG_PROGRESSIVE : 0) != 0)
    die("encode failed");
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::string be16(std::size_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// A little EXIF block with Make = "Bench" in IFD0.
std::string exif_segment() {
  std::string t = std::string("II*\0\x08\0\0\0", 8);
  t += std::string("\x01\0", 2);                              // one entry
  t += std::string("\x0F\x01\x02\0\x06\0\0\0\x1A\0\0\0", 12);  // Make, ASCII, 6, at 26
  t += std::string(4, '\0');                                  // no next IFD
  t += std::string("Bench\0", 6);
  const std::string payload = std::string("Exif\0\0", 6) + t;
  return "\xFF\xE1" + be16(payload.size() + 2) + payload;
}

// The file's head variant: the encoder's own (JFIF), none, or EXIF first.
Bytes with_head(const Bytes& jfif, int variant) {
  const std::size_t app0_end = 4 + (std::size_t(jfif[4]) << 8 | jfif[5]);
  if (variant == 0) return jfif;
  Bytes out(jfif.begin(), jfif.begin() + 2);
  if (variant == 2) {
    const std::string e = exif_segment();
    out.insert(out.end(), e.begin(), e.end());
  }
  out.insert(out.end(), jfif.begin() + std::ptrdiff_t(app0_end), jfif.end());
  return out;
}

void write_file(const fs::path& p, const std::uint8_t* data, std::size_t size, bool sync) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + p.string());
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) die("cannot write " + p.string());
    done += std::size_t(n);
  }
  if (sync && ::fsync(fd) != 0) die("cannot fsync " + p.string());
  if (::close(fd) != 0) die("cannot close " + p.string());
}

Bytes read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + p.string());
  Bytes out(fs::file_size(p));
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) die("cannot read " + p.string());
    done += std::size_t(n);
  }
  ::close(fd);
  return out;
}

struct Tags {
  std::string date, offset, caption;  // date "%Y-%m-%d %H:%M:%S"
  double lat, lon;
};

Tags tags_of(int i) {
  Tags t;
  t.date = fmt::format("2019-07-{:02} {:02}:{:02}:05", 1 + i % 28, i % 24, i % 60);
  const int offset_min = (i % 25 - 12) * 60;
  t.offset = pm::repair::offset_text(offset_min);
  t.caption = fmt::format("Holiday photo {}", i);
  t.lat = -60 + (i * 37 % 1200) / 10.0;
  t.lon = -170 + (i * 53 % 3400) / 10.0;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: enrich_bench DIR COUNT");
  const fs::path dir = argv[1];
  const int count = std::atoi(argv[2]);
  if (count <= 0) die("COUNT must be positive");
  const fs::path src = dir / "src", floor_dir = dir / "floor", ours_dir = dir / "ours", tool_dir = dir / "exiftool";
  for (const auto& d : {src, floor_dir, ours_dir, tool_dir}) fs::create_directories(d);

  // Distinct pictures of 12 to 24 MP, each encoded once, baseline and
  // progressive; files take them in turn under three head variants.
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{4000, 3000}, {4608, 3456}, {5472, 3648}, {6000, 4000}};
  std::vector<Bytes> bodies(8);
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      pool.emplace_back([&] {
        for (int i; (i = next++) < int(bodies.size());)
          bodies[std::size_t(i)] = encode(sizes[i % 4].w, sizes[i % 4].h, i >= 4, std::uint32_t(i));
      });
  }
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const Bytes file = with_head(bodies[std::size_t(i) % bodies.size()], (i / 8) % 3);
    write_file(src / fmt::format("IMG_{:05}.jpg", i), file.data(), file.size(), false);
    total += file.size();
  }
  std::printf("files: %d, %.1f MB (12-24 MP, baseline and progressive)\n", count, total / 1e6);

  // The identities and values the library build would hand over.
  pm::repair::EnrichmentInputs inputs;
  std::vector<pm::repair::EnrichSource> sources;
  for (int i = 0; i < count; ++i) {
    const fs::path p = src / fmt::format("IMG_{:05}.jpg", i);
    const Bytes b = read_file(p);
    const Tags t = tags_of(i);
    pm::repair::StoredEffectiveDate e;
    e.date = pm::dates::parse_stored_date_time(t.date);
    e.tz_offset_min = *pm::dates::parse_utc_offset(t.offset);
    e.tz_source = "gps";
    e.gps = pm::repair::Position{t.lat, t.lon, std::nullopt};
    e.gps_from = "merged";
    e.caption = t.caption;
    inputs.effective[i] = e;
    inputs.facts[i].ext = "jpg";
    sources.push_back({pm::hashio::ScanIdentity::blake3(pm::hash::blake3_hex(b)), p, "", i, b.size()});
  }

  // Floor: the same reads and writes (copy and head sizes), with fsync.
  std::vector<std::uint64_t> head_sizes(std::size_t(count), 0);
  {
    // Head sizes come from a dry run of ours, untimed.
    pm::hashio::ZipArchiveCache cache;
    for (int i = 0; i < count; ++i) {
      auto o = pm::repair::enrich_metadata(sources[std::size_t(i)], inputs, cache);
      if (!o || !*o || !(*o)->head) die("enrichment did not rewrite " + sources[std::size_t(i)].path.string());
      head_sizes[std::size_t(i)] = (*o)->head->size;
    }
  }
  // Floor and ours with fsync take turns file by file, so a change in the
  // machine's load falls on both alike.
  fs::create_directories(ours_dir);
  double floor_s = 0, ours_s = 0;
  pm::hashio::ZipArchiveCache cache;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    const Bytes b = read_file(sources[std::size_t(i)].path);
    write_file(floor_dir / fmt::format("IMG_{:05}.jpg", i), b.data(), b.size(), true);
    write_file(floor_dir / fmt::format("IMG_{:05}.jpghead", i), b.data(), head_sizes[std::size_t(i)], true);
    floor_s += seconds_since(start);
    start = Clock::now();
    auto o = pm::repair::enrich_metadata(sources[std::size_t(i)], inputs, cache);
    if (!o || !*o || (*o)->method != "exif") die("enrichment failed");
    const auto& out = **o;
    write_file(ours_dir / fmt::format("IMG_{:05}.jpg", i), out.bytes.data(), out.bytes.size(), true);
    write_file(ours_dir / (out.head->blake3 + ".jpghead"), out.head->bytes.data(), out.head->bytes.size(), true);
    ours_s += seconds_since(start);
  }
  fs::remove_all(floor_dir);
  fs::remove_all(ours_dir);

  // Ours and the floor without fsync, as exiftool writes, taking turns.
  const fs::path nosync_dir = dir / "ours_nosync", floor_nosync_dir = dir / "floor_nosync";
  fs::create_directories(nosync_dir);
  fs::create_directories(floor_nosync_dir);
  ::sync();
  double floor_nosync_s = 0, ours_nosync_s = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    const Bytes b = read_file(sources[std::size_t(i)].path);
    write_file(floor_nosync_dir / fmt::format("IMG_{:05}.jpg", i), b.data(), b.size(), false);
    write_file(floor_nosync_dir / fmt::format("IMG_{:05}.jpghead", i), b.data(), head_sizes[std::size_t(i)], false);
    floor_nosync_s += seconds_since(start);
    start = Clock::now();
    auto o = pm::repair::enrich_metadata(sources[std::size_t(i)], inputs, cache);
    if (!o || !*o || (*o)->method != "exif") die("enrichment failed");
    const auto& out = **o;
    write_file(nosync_dir / fmt::format("IMG_{:05}.jpg", i), out.bytes.data(), out.bytes.size(), false);
    write_file(nosync_dir / (out.head->blake3 + ".jpghead"), out.head->bytes.data(), out.head->bytes.size(), false);
    ours_nosync_s += seconds_since(start);
  }
  ::sync();
  fs::remove_all(nosync_dir);
  fs::remove_all(floor_nosync_dir);

  // exiftool: copies made untimed, then one process for all files.
  const fs::path args = dir / "exiftool.args";
  {
    std::ofstream a(args);
    for (int i = 0; i < count; ++i) {
      const fs::path copy = tool_dir / fmt::format("IMG_{:05}.jpg", i);
      fs::copy_file(sources[std::size_t(i)].path, copy, fs::copy_options::overwrite_existing);
      const Tags t = tags_of(i);
      std::string exif_date = t.date;
      std::replace(exif_date.begin(), exif_date.begin() + 10, '-', ':');
      a << "-DateTimeOriginal=" << exif_date << "\n-OffsetTimeOriginal=" << t.offset
        << fmt::format("\n-GPSLatitude={:.6f}\n-GPSLatitudeRef={}\n-GPSLongitude={:.6f}\n-GPSLongitudeRef={}\n",
                       std::abs(t.lat), t.lat < 0 ? 'S' : 'N', std::abs(t.lon), t.lon < 0 ? 'W' : 'E')
        << "-ImageDescription=" << t.caption << "\n"
        << copy.string() << "\n-execute\n";
    }
  }
  ::sync();
  const auto start = Clock::now();
  const std::string cmd = "exiftool -q -q -overwrite_original -@ '" + args.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) die("exiftool failed");
  const double tool_s = seconds_since(start);

  std::printf("floor (read, write copy and head, fsync): %.2f s\n", floor_s);
  std::printf("ours (enrich_metadata, write copy and head, fsync): %.2f s (%.1f ms a file)\n", ours_s,
              ours_s * 1000 / count);
  std::printf("floor without fsync: %.2f s (%.1f ms a file)\n", floor_nosync_s, floor_nosync_s * 1000 / count);
  std::printf("ours without fsync: %.2f s (%.1f ms a file)\n", ours_nosync_s, ours_nosync_s * 1000 / count);
  std::printf("exiftool -overwrite_original -@ (one process): %.2f s (%.1f ms a file)\n", tool_s,
              tool_s * 1000 / count);
  std::printf("speed ratio (exiftool / ours, neither fsyncs): %.1fx (target >= 10)\n", tool_s / ours_nosync_s);
  std::printf("speed ratio (exiftool / ours with fsync): %.1fx\n", tool_s / ours_s);
  std::printf("speed ratio (exiftool / floor, neither fsyncs): %.1fx (what any writer of these bytes could reach)\n",
              tool_s / floor_nosync_s);
  std::printf("cost ratio (ours / floor): %.2fx (target <= 1.5)\n", ours_s / floor_s);
  return 0;
}
