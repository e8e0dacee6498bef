/*
 * Works out whether a source lies on a spinning disk or a solid-state one and keeps the answer in
 * the sources table. Timed reads go through probe_group, which takes its reader and clock as
 * arguments; probe_read is the real reader and falls back to buffered_read. decide_profile then
 * merges the system's answer, the probe and the stored row. load_disk_profiles has to run before
 * write_disk_profiles, because the stored map decides whether a new seek time may replace the old
 * one.
 */
#include "core/scan/diskprofile.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/db/connection.hpp"
#include "core/sources/open.hpp"

namespace pm::scan {
namespace {

// Fractional parts of successive multiples of this number spread evenly over 0 to 1 without
// repeating, which scatters the probe offsets without a random source.
constexpr double kGolden = 0.61803398875;
constexpr std::uint64_t kBlock = 4096;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A power of two shares no bit with the number below it: 4096 passes, while 6144 & 6143 leaves
// 4096 and fails. aligned_alloc and the rounding in probe_read rely on this.
bool valid_alignment(std::uint64_t a) { return a >= 512 && a <= 65536 && (a & (a - 1)) == 0; }

// Direct-IO alignment of an open file from statx (STATX_DIOALIGN), read
// through the kernel's own record layout: the C library's may predate it.
std::optional<std::uint32_t> dio_alignment(int fd) {
  constexpr unsigned kStatxDioAlign = 0x2000;
  // Room for the kernel's whole 256-byte statx record; the offsets 152 and 156 below are the
  // memory and offset alignments within it.
  alignas(8) unsigned char buf[256] = {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, kStatxDioAlign, buf) != 0) return std::nullopt;
  std::uint32_t mask = 0, mem_align = 0, offset_align = 0;
  std::memcpy(&mask, buf, 4);
  std::memcpy(&mem_align, buf + 152, 4);
  std::memcpy(&offset_align, buf + 156, 4);
  // The kernel sets the mask bit only when it filled the fields, and an offset alignment of 0
  // means the file takes no direct IO.
  if (!(mask & kStatxDioAlign) || offset_align == 0) return std::nullopt;
  // One value has to serve the buffer address, the length and the file offset, so the stricter of
  // the two is used.
  return std::max(mem_align, offset_align);
}

// IEEE total order as an unsigned key: negatives reversed below positives.
std::uint64_t total_order_key(double v) {
  // Example: 1.0 has the bits 0x3FF0... and gets the key 0xBFF0...; -1.0 has 0xBFF0... and gets
  // 0x400F..., which sorts lower. NaN gets a fixed place too, where a plain < would break the
  // ordering std::sort needs.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Opens the file again without O_DIRECT, since a descriptor opened for direct IO would refuse the
// read once more.
Result<std::uint64_t> buffered_read(const std::string& path, std::uint64_t offset) {
  auto file = srcio::open_with_retry(path);
  if (!file) return fail(file.error().text);
  // Drop the cached pages first, so the timing is the disk's.
  (void)::posix_fadvise(file->fd(), static_cast<off_t>(offset), kBlock, POSIX_FADV_DONTNEED);
  char buf[kBlock];
  const ssize_t n = ::pread(file->fd(), buf, sizeof buf, static_cast<off_t>(offset));
  if (n < 0) {
    // An interrupted read counts as 0 bytes, and probe_group takes no sample from that.
    if (errno == EINTR) return 0;
    return fail(srcio::os_error_text(errno));
  }
  srcio::add_source_bytes_read(static_cast<std::uint64_t>(n));
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::optional<std::string_view> medium_text(DiskMedium medium) {
  if (medium == DiskMedium::hdd) return "hdd";
  if (medium == DiskMedium::ssd) return "ssd";
  return std::nullopt;
}

std::optional<std::string_view> origin_text(DiskOrigin origin) {
  if (origin == DiskOrigin::os) return "os";
  if (origin == DiskOrigin::probe) return "probe";
  return std::nullopt;
}

// The match is exact, so a text in another case reads as unknown.
DiskMedium parse_medium(std::string_view text) {
  return text == "hdd" ? DiskMedium::hdd : text == "ssd" ? DiskMedium::ssd : DiskMedium::unknown;
}

DiskOrigin parse_origin(std::string_view text) {
  return text == "os" ? DiskOrigin::os : text == "probe" ? DiskOrigin::probe : DiskOrigin::unknown;
}

void ProbeCandidates::offer(std::string_view path, std::uint64_t size) {
  if (list_.size() < kMaxProbeCandidates && size >= kProbeCandidateMin)
    list_.push_back({std::string(path), size});
}

std::uint64_t probe_offset(std::uint64_t size, double fraction) {
  // Computed in floating point so that a size under 4096 turns negative instead of wrapping.
  // Taking one block off keeps the whole read inside the file for fractions up to 1. With 1 MiB
  // and 0.618..., the product is about 645524, which rounds down to 643072 (157 blocks).
  const double product = (static_cast<double>(size) - 4096.0) * fraction;
  if (!(product > 0)) return 0;
  const auto off = static_cast<std::uint64_t>(std::floor(product));
  return off / kBlock * kBlock;
}

ProbeResult probe_group(const std::vector<ProbeCandidate>& all, const ProbeRead& read, const ProbeClock& clock) {
  std::vector<const ProbeCandidate*> candidates;
  for (const auto& c : all)
    if (c.size >= 8192) candidates.push_back(&c);
  ProbeResult result;
  if (candidates.empty()) return result;
  const ProbeClock now = clock ? clock : ProbeClock(steady_seconds);
  (void)read(candidates[0]->path, probe_offset(candidates[0]->size, kGolden));
  std::vector<double> samples;
  for (unsigned j = 1; j <= kProbeSamples; ++j) {
    // Takes the files in turn: three candidates are read in the order 1, 2, 0, 1 and so on, and a
    // single one gets every read.
    const ProbeCandidate& c = *candidates[j % candidates.size()];
    // Multiple 1 went to the warm-up read, so the timed ones start at 2: j = 1 gives 1.236 and the
    // fraction 0.236.
    const double scaled = (j + 1) * kGolden;
    const double f = scaled - std::floor(scaled);
    const std::uint64_t offset = probe_offset(c.size, f);
    const double t0 = now();
    auto got = read(c.path, offset);
    const double t1 = now();
    // A failed or empty read drops its sample, so there may be fewer samples than kProbeSamples.
    if (got && *got > 0) samples.push_back((t1 - t0) * 1000.0);
  }
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  result.measured = true;
  result.samples = static_cast<unsigned>(samples.size());
  // With 16 samples this is index 8, the ninth smallest.
  result.seek_ms = samples[samples.size() / 2];
  return result;
}

Result<std::uint64_t> probe_read(const std::string& path, std::uint64_t offset,
                                 std::optional<std::uint32_t> logical_block) {
  srcio::OpenOptions options;
  options.extra_flags = O_DIRECT;
  auto file = srcio::open_with_retry(path, options);
  if (!file) {
    // Some file systems refuse O_DIRECT at open and others only at the read, so EINVAL is handled
    // in both places.
    if (file.error().os_error == EINVAL) return buffered_read(path, offset);
    return fail(file.error().text);
  }
  std::uint64_t align = kBlock;
  // The file's own alignment comes first and the logical block is the fallback. 512 is raised to
  // 4096, while 65536 stays.
  if (auto a = dio_alignment(file->fd()); a && valid_alignment(*a)) align = std::max<std::uint64_t>(*a, kBlock);
  else if (logical_block && valid_alignment(*logical_block)) align = std::max<std::uint64_t>(*logical_block, kBlock);
  // The size must be a multiple of the alignment, so one aligned unit is both allocated and read.
  std::unique_ptr<void, FreeDeleter> buf(std::aligned_alloc(align, align));
  if (!buf) return fail("out of memory");
  std::memset(buf.get(), 0, align);
  // Rounds the offset down to the alignment: 643072 with 65536 becomes 589824.
  const ssize_t n = ::pread(file->fd(), buf.get(), align, static_cast<off_t>(offset / align * align));
  if (n < 0) {
    if (errno == EINVAL) return buffered_read(path, offset);
    if (errno == EINTR) return 0;
    return fail(srcio::os_error_text(errno));
  }
  srcio::add_source_bytes_read(static_cast<std::uint64_t>(n));
  return static_cast<std::uint64_t>(n);
}

DiskProfile decide_profile(const std::optional<OsDiskInfo>& os, const ProbeResult& probe,
                           const std::optional<StoredDiskProfile>& stored) {
  DiskProfile p;
  // The probe's numbers are kept whoever decides the medium, so the seek time can still be stored.
  p.measured = probe.measured;
  p.seek_ms = probe.seek_ms;
  p.samples = probe.samples;
  if (os) {
    p.medium = os->medium;
    p.origin = DiskOrigin::os;
    p.bus = os->bus;
    return p;
  }
  const bool stored_medium = stored && stored->medium != DiskMedium::unknown;
  // Example: a stored medium that came from a probe survives a new probe of 5 samples but yields
  // to one of 8; a stored one from the system stays in either case.
  const bool probe_decides =
      probe.measured && (!stored_medium || (stored->origin != DiskOrigin::os && probe.samples >= kProbeTrustedSamples));
  if (probe_decides) {
    p.medium = probe.seek_ms <= kSsdMaxSeekMs ? DiskMedium::ssd : DiskMedium::hdd;
    p.origin = DiskOrigin::probe;
  } else if (stored) {
    p.medium = stored->medium;
    p.origin = stored->origin;
  }
  return p;
}

bool should_store_seek(const DiskProfile& profile, bool has_stored) {
  return profile.measured && (profile.samples >= kProbeTrustedSamples || !has_stored);
}

Result<std::map<std::int64_t, StoredDiskProfile>> load_disk_profiles(db::JobDatabase& db, std::int64_t job_id) {
  auto stmt = db.prepare(
      "SELECT id, disk_medium, disk_origin, seek_ms, disk_bus FROM sources WHERE job_id=?1 AND "
      "(disk_medium IS NOT NULL OR seek_ms IS NOT NULL)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, job_id);
  std::map<std::int64_t, StoredDiskProfile> out;
  auto read = stmt->for_each_row([&](const db::Statement& r) {
    StoredDiskProfile p;
    p.medium = r.is_null(1) ? DiskMedium::unknown : parse_medium(r.text(1));
    p.origin = r.is_null(2) ? DiskOrigin::unknown : parse_origin(r.text(2));
    if (!r.is_null(3)) p.seek_ms = r.real(3);
    p.bus = r.opt_text(4);
    out.insert_or_assign(r.int64(0), std::move(p));
  });
  if (!read) return fail(read.error());
  return out;
}

Result<std::map<std::int64_t, bool>> source_disk_kinds(db::JobDatabase& db, std::int64_t job_id) {
  auto stored = load_disk_profiles(db, job_id);
  if (!stored) return fail(stored.error());
  std::map<std::int64_t, bool> out;
  for (const auto& [id, p] : *stored) {
    // The medium wins over the seek time. Without a known medium, 9.5 ms means spinning, while 2.0
    // ms or no seek time does not.
    if (p.medium == DiskMedium::hdd) out[id] = true;
    else if (p.medium == DiskMedium::ssd) out[id] = false;
    else out[id] = p.seek_ms && *p.seek_ms > kSsdMaxSeekMs;
  }
  return out;
}

// Opens no transaction itself: the first error returns at once, and the updates already run are
// left to the caller.
Result<void> write_disk_profiles(db::JobDatabase& db, const std::map<std::int64_t, DiskProfile>& profiles,
                                 const std::map<std::int64_t, StoredDiskProfile>& stored) {
  for (const auto& [id, p] : profiles) {
    // A source counts as stored when it had a medium or a seek time, so one with only a medium
    // also needs 8 samples here.
    if (should_store_seek(p, stored.contains(id))) {
      auto stmt = db.cached("UPDATE sources SET seek_ms=?2 WHERE id=?1");
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, id).bind(2, p.seek_ms);
      if (auto done = stmt->run(); !done) return done;
    }
    // An unknown medium leaves the stored medium, origin and bus untouched.
    if (const auto medium = medium_text(p.medium)) {
      auto stmt = db.cached("UPDATE sources SET disk_medium=?2, disk_origin=?3, disk_bus=?4 WHERE id=?1");
      if (!stmt) return fail(stmt.error());
      const auto origin = origin_text(p.origin);
      stmt->bind(1, id).bind_text(2, *medium).bind_opt_text(3, origin ? std::optional<std::string>(*origin) : std::nullopt);
      stmt->bind_opt_text(4, p.bus);
      if (auto done = stmt->run(); !done) return done;
    }
  }
  return {};
}

}  // namespace pm::scan
