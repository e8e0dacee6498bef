// The pool reads the files the reading thread hands on: however the disk is
// shared (all workers at once, turns after a page-cache miss, one worker),
// a scan gives the same rows, each exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/scan/pipeline.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::scan {
namespace {

using test::filler;

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string jpeg(std::uint32_t seed) {
  const auto b = *image::encode_jpeg(test::photo_like(96, 64, seed), 85);
  return {b.begin(), b.end()};
}

std::string movie(std::size_t mdat, std::uint32_t seed) {
  const std::string ftyp = test::box("ftyp", std::string("qt  \0\0\0\0qt  ", 12));
  return ftyp + test::box("mdat", filler(mdat, seed)) + test::box("moov", test::mvhd(test::mac_time(2020, 1, 1)));
}

// Page-cache answers a test can force: nothing cached, or only the first
// piece of each file (the rest must then be read in turn).
ssize_t nothing_cached(int, void*, std::size_t) {
  errno = EAGAIN;
  return -1;
}
ssize_t first_piece_cached(int fd, void* buf, std::size_t len) {
  if (::lseek(fd, 0, SEEK_CUR) != 0) return nothing_cached(fd, buf, len);
  return ::read(fd, buf, std::min<std::size_t>(len, 1000));
}
ssize_t short_answers(int fd, void* buf, std::size_t len) {
  return read::read_cached(fd, buf, std::min<std::size_t>(len, 777));
}

// What a row says, as text, so two scans can be compared whole.
std::string row_text(const ScannedFile& f) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  auto hex = [](const std::optional<Bytes>& b) { return b ? hash::blake3_hex(*b) : std::string("-"); };
  return fmt::format(
      "size={} mtime={} kind={} ext={} blake3={} light={} verdict={} error={} dto={} w={} h={} decode_ok={} "
      "phash={} digest={} sig={} qt={} album={} takeout_album={} folder={} sidecar={} dev={} inode={}",
      f.size, f.mtime, kind_word(f.kind), f.ext, opt(f.blake3), opt(f.light_key),
      f.verdict ? fmt::format("{}:{}", db::ledger_outcome_text(f.verdict->outcome), f.verdict->reason) : "-", opt(f.error),
      opt(f.exif_dto), opt(f.width), opt(f.height), opt(f.decode_ok), hex(f.phash), hex(f.pixel_digest),
      hex(f.signature), opt(f.qt_date), opt(f.album), opt(f.takeout_album), opt(f.folder_name),
      f.sidecar ? opt(f.sidecar->title) : "-", opt(f.dev), opt(f.inode));
}

struct Tree {
  std::filesystem::path root;
  std::size_t rows = 0;  // records a scan must give
};

// Every kind of entry the reading stage meets; changes made after the
// listing (a file gone, one grown, one shrunk) reach the workers' reads.
Tree make_tree(const test::TempDir& dir, RootListings& listings, SizeCounts& counts) {
  const auto root = dir / "src";
  std::size_t rows = 0;
  auto put = [&](const std::string& rel, std::string_view bytes) {
    write(root / rel, bytes);
    ++rows;
  };
  for (std::uint32_t i = 0; i < 6; ++i) put(fmt::format("photos/p{}.jpg", i), jpeg(i));
  put("photos/damaged.jpg", jpeg(9).substr(0, 900));
  put("photos/exif.jpg", test::jpeg_with(test::TiffBuilder().ascii(test::Ifd::tiff, 0x010F, "Cam").build()));
  // Enough small files for several batches of jobs and of records.
  for (std::uint32_t i = 0; i < 150; ++i) put(fmt::format("clips/c{:03}.mov", i), filler(64 + 37 * i, i));
  for (std::uint32_t i = 0; i < 40; ++i) put(fmt::format("notes/n{:02}.txt", i), "note");
  put("clips/empty.mov", "");
  put("big/lone.mov", movie(2 << 20, 1));   // a light key
  put("big/twin1.mp4", movie(3 << 20, 2));  // sizes shared: hashed whole
  put("big/twin2.mp4", movie(3 << 20, 3));
  put("Takeout/Google Photos/Trip/a.jpg", jpeg(20));
  put("Takeout/Google Photos/Trip/a.jpg.json", R"({"title":"a.jpg","photoTakenTime":{"timestamp":"1600000000"}})");
  // A Takeout zip: members are read on the reading thread and handed on
  // with their bytes.
  write(root / "takeout-001.zip",
        test::make_zip({test::zip_entry("Takeout/Google Photos/Beach/b.jpg", jpeg(30), true),
                        test::zip_entry("Takeout/Google Photos/Beach/b.jpg.json", R"({"title":"b.jpg"})", true),
                        test::zip_entry("Takeout/Google Photos/Beach/m.mov", movie((2 << 20) + 100, 4), false),
                        test::zip_entry("Takeout/Google Photos/Beach/readme.txt", "x", false)}));
  rows += 4;
  put("changed/gone.jpg", jpeg(40));
  put("changed/grown.mov", filler(5000, 41));
  put("changed/shrunk.jpg", jpeg(42));

  auto tally = walk_sources({Source{1, SourceKind::folder, root, false}}, sources::is_cloud_placeholder,
                            [] { return false; }, {});
  for (auto& l : tally.roots) listings.emplace(l.source_id, std::move(l));
  counts = tally.size_counts;
  std::filesystem::remove(root / "changed/gone.jpg");
  write(root / "changed/grown.mov", filler(90'000, 43));
  write(root / "changed/shrunk.jpg", "tiny");
  return {root, rows};
}

struct Mode {
  const char* name;
  std::optional<DiskMedium> medium;  // the system's answer; none: no answer and nothing stored
  read::CachedRead cached;
  unsigned pool;
  std::optional<std::uint64_t> file_limit = std::nullopt;
};

struct Outcome {
  std::map<std::string, std::string> rows;  // "rel_path|zip_entry" -> row text
  std::size_t records = 0;
  std::vector<std::size_t> calls;
  std::uint64_t disk_waits = 0;
  std::uint64_t read_in_use = 0;
  std::uint64_t submitted = 0;
  bool stopped = false;
};

Outcome scan(const Tree& tree, const RootListings& listings, const SizeCounts& counts, const Mode& mode) {
  ScanToken token;
  ScanOptions options;
  options.pool_threads = mode.pool;
  options.file_limit = mode.file_limit;
  options.decode_check = DecodeCheck::always;  // the same decodes whatever the queue
  if (mode.medium)
    options.disk_query = [m = *mode.medium](std::string_view) { return std::optional<OsDiskInfo>(OsDiskInfo{m, {}}); };
  const std::vector<Source> sources = {Source{1, SourceKind::folder, tree.root, false}};
  const auto groups = build_disk_groups(sources, {});
  ScanContext ctx(token, options);
  ctx.size_counts = &counts;
  ctx.cached_read = mode.cached;
  Outcome out;
  auto ran = run_pipeline(ctx, PipelineInput{&groups, &listings, nullptr}, [&](std::span<ScannedFile* const> batch) {
    out.calls.push_back(batch.size());
    for (const ScannedFile* f : batch) {
      ++out.records;
      out.rows[f->rel_path + "|" + f->zip_entry] = row_text(*f);
    }
    return Result<void>();
  });
  EXPECT_TRUE(ran) << ran.error();
  if (ran) out.stopped = ran->stopped;
  out.submitted = ctx.counters.submitted.load();
  out.disk_waits = ctx.counters.disk_waits.load();
  out.read_in_use = ctx.read_budget.in_flight();
  return out;
}

TEST(ScanReadModes, EveryWayOfSharingTheDiskGivesTheSameRows) {
  test::TempDir dir;
  RootListings listings;
  SizeCounts counts;
  const Tree tree = make_tree(dir, listings, counts);
  const Mode base{"solid-state, all workers at once", DiskMedium::ssd, nullptr, 8};
  const Outcome want = scan(tree, listings, counts, base);
  ASSERT_EQ(want.records, tree.rows);
  ASSERT_EQ(want.rows.size(), tree.rows) << "every record exactly once";
  EXPECT_EQ(want.disk_waits, 0u) << "a solid-state disk is never taken in turns";
  EXPECT_NE(want.rows.at("changed/gone.jpg|").find("read failed: "), std::string::npos);
  EXPECT_NE(want.rows.at("changed/grown.mov|").find("size=90000"), std::string::npos);
  EXPECT_NE(want.rows.at("big/lone.mov|").find("light=t"), std::string::npos);

  // Files read in turns: the light-keyed one, the zip's three read members;
  // and with nothing cached every other plain file too.
  const std::size_t plain_reads = tree.rows - 40 - 1 - 1 - 4;  // notes, the light key, the readme, the zip
  const struct {
    Mode mode;
    std::uint64_t disk_waits;
  } cases[] = {
      {{"spinning, read from the page cache", DiskMedium::hdd, nullptr, 8}, 4},
      {{"no answer about the disk: taken as spinning", std::nullopt, nullptr, 8}, 4},
      {{"spinning, nothing cached: every read in turn", DiskMedium::hdd, &nothing_cached, 8}, 4 + plain_reads},
      {{"spinning, only each file's first piece cached", DiskMedium::hdd, &first_piece_cached, 8}, 0},
      {{"spinning, short answers from the cache", DiskMedium::hdd, &short_answers, 3}, 4},
      {{"one worker, nothing cached", DiskMedium::hdd, &nothing_cached, 1}, 4 + plain_reads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.name);
    const Outcome got = scan(tree, listings, counts, c.mode);
    EXPECT_EQ(got.records, tree.rows);
    EXPECT_EQ(got.calls, std::vector<std::size_t>{tree.rows});
    EXPECT_EQ(got.read_in_use, 0u) << "every permit given back";
    for (const auto& [key, text] : want.rows) EXPECT_EQ(got.rows.count(key) ? got.rows.at(key) : "missing", text) << key;
    if (c.disk_waits) {
      EXPECT_EQ(got.disk_waits, c.disk_waits);
    } else {
      // Files of more than the first piece (and the empty ones' end) wait.
      EXPECT_GT(got.disk_waits, 4u);
    }
  }
}

// A scan stopped part way (the file limit stops it as a cancel does) still
// reads, completes and writes every entry it handed on, and no other.
TEST(ScanReadModes, AStoppedScanWritesEverythingHandedOn) {
  test::TempDir dir;
  RootListings listings;
  SizeCounts counts;
  const Tree tree = make_tree(dir, listings, counts);
  const Mode cases[] = {
      {"solid-state", DiskMedium::ssd, nullptr, 8, 70},
      {"spinning, nothing cached", DiskMedium::hdd, &nothing_cached, 4, 70},
      {"one worker", DiskMedium::hdd, nullptr, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = scan(tree, listings, counts, c);
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(got.submitted, *c.file_limit);
    EXPECT_EQ(got.records, got.submitted);
    EXPECT_EQ(got.rows.size(), got.records);
    EXPECT_EQ(got.read_in_use, 0u);
  }
}

// Of the reads waiting for a spinning disk, the earliest in walk order goes
// first, whatever order they arrived in.
TEST(ScanReadModes, DiskTurnsGoInWalkOrder) {
  read::DiskTurns turns;
  turns.lock(0);
  std::mutex mu;
  std::vector<std::uint64_t> order;
  std::vector<std::jthread> waiting;
  std::size_t started = 0;
  for (std::uint64_t t : {7, 2, 5, 3}) {
    waiting.emplace_back([&, t] {
      turns.lock(t);
      {
        std::lock_guard lock(mu);
        order.push_back(t);
      }
      turns.unlock();
    });
    ++started;
    while (turns.waiting() < started) std::this_thread::yield();
  }
  turns.unlock();
  waiting.clear();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 5, 7}));
}

TEST(ScanReadModes, OnlyASolidStateDiskIsReadWithoutTurns) {
  const DiskGroup group{1, {Source{1, SourceKind::folder, "/a", false}, Source{2, SourceKind::folder, "/b", false}}};
  auto stored = [](std::optional<DiskMedium> a, std::optional<DiskMedium> b) {
    std::map<std::int64_t, StoredDiskProfile> m;
    if (a) m[1].medium = *a;
    if (b) m[2].medium = *b;
    return m;
  };
  const auto ssd = DiskMedium::ssd, hdd = DiskMedium::hdd;
  const struct {
    const char* name;
    std::optional<OsDiskInfo> os;
    std::map<std::int64_t, StoredDiskProfile> stored;
    bool turns;
  } cases[] = {
      {"the system says solid-state", OsDiskInfo{ssd, {}}, stored(hdd, hdd), false},
      {"the system says spinning", OsDiskInfo{hdd, {}}, stored(ssd, ssd), true},
      {"the system says it does not know", OsDiskInfo{DiskMedium::unknown, {}}, stored(ssd, ssd), true},
      {"no answer, every source stored solid-state", std::nullopt, stored(ssd, ssd), false},
      {"no answer, one source stored spinning", std::nullopt, stored(ssd, hdd), true},
      {"no answer, one source never profiled", std::nullopt, stored(ssd, std::nullopt), true},
      {"no answer, nothing stored", std::nullopt, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_take_turns(c.os, group, &c.stored), c.turns) << c.name;
}

}  // namespace
}  // namespace pm::scan
