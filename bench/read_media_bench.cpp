// read_media on the hot path. Without arguments: Google Benchmark over
// in-memory JPEG and MP4 heads. With "--files DIR": reads the head (first
// 256 KiB) of every regular file in DIR into one reused buffer, runs
// read_media on it, and prints "files N seconds S files_per_second R" for
// the whole-run comparison in read_media_vs_peers.sh.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/metadata.hpp"

namespace {

using pm::scan::FileKind;

// The comparison is case-sensitive: "clip.mp4" gives video, while "CLIP.MP4" or a name without a
// dot gives photo.
FileKind kind_of(const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext == "mp4" || ext == "mov") return FileKind::video;
  return FileKind::photo;
}

int run_files(const char* dir_path) {
  std::vector<std::string> names;
  DIR* dir = opendir(dir_path);
  if (!dir) {
    std::perror(dir_path);
    return 1;
  }
  // Names are gathered before the clock starts, so listing the folder is not part of the measured
  // time. The dot test also drops "." and "..".
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  constexpr std::size_t kHead = 256 * 1024;
  pm::scan::FileRead read;
  read.head.reserve(kHead);
  std::size_t with_date = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& name : names) {
    const std::string path = std::string(dir_path) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    fstat(fd, &st);
    // The previous file may have left the buffer shorter, and read() below writes through data()
    // up to kHead bytes. The reserve above lets it grow back without a new allocation.
    read.head.resize(kHead);
    std::size_t got = 0;
    // One read() may return less than asked, so this repeats until the head is full. End of file
    // or an error stops it, keeping the bytes already read.
    while (got < kHead) {
      const ssize_t n = ::read(fd, read.head.data() + got, kHead - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    read.head.resize(got);
    read.size = static_cast<std::uint64_t>(st.st_size);
    // Only the head is read, so the tail is set to begin at the end of the file.
    read.tail_offset = read.size;
    read.blake3 = std::string(64, '0');
    pm::scan::ScannedFile rec;
    const auto dot = name.rfind('.');
    // Without a dot, npos + 1 wraps to 0 and the whole name is passed as the extension.
    pm::read::read_media(read, name.substr(dot + 1), kind_of(name), nullptr, rec);
    if (rec.exif_dto || rec.qt_date) ++with_date;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu dated %zu seconds %.6f files_per_second %.1f\n", names.size(), with_date, secs,
              static_cast<double>(names.size()) / secs);
  return 0;
}

// Seeds committed for the fuzz targets double as benchmark inputs.
std::string seed(const char* rel) {
  // The path is derived from where this source was compiled: "bench/x.cpp" gives
  // "bench/../tests/fuzz/seeds/". If the compiler was given a relative path, the seeds are found
  // only from that same working directory.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/fuzz/seeds/" + rel;
}

// A file that cannot be opened yields an empty string, not an error.
std::string load(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// The seed is loaded once outside the loop, so iterations time parsing alone, each into a fresh
// record.
void BM_ReadMediaJpeg(benchmark::State& state) {
  const std::string bytes = load(seed("exif/tagged.jpg"));
  pm::scan::FileRead read;
  read.head.assign(bytes.begin(), bytes.end());
  read.size = read.tail_offset = bytes.size();
  for (auto _ : state) {
    pm::scan::ScannedFile rec;
    pm::read::read_media(read, "jpg", FileKind::photo, nullptr, rec);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_ReadMediaJpeg);

void BM_ReadMediaMp4(benchmark::State& state) {
  const std::string bytes = load(seed("bmff/keys.mp4"));
  pm::scan::FileRead read;
  read.head.assign(bytes.begin(), bytes.end());
  read.size = read.tail_offset = bytes.size();
  for (auto _ : state) {
    pm::scan::ScannedFile rec;
    pm::read::read_media(read, "mp4", FileKind::video, nullptr, rec);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_ReadMediaMp4);

}  // namespace

int main(int argc, char** argv) {
  // Checked before Initialize, so the library never sees this option.
  if (argc == 3 && std::strcmp(argv[1], "--files") == 0) return run_files(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
