// The reading hand-off and a minimal per-file job: every read file gets its
// full BLAKE3, Takeout JSON files their sidecar fields. Metadata, light keys
// and fingerprints come from the media-reading modules when they plug in
// here.
#include "core/scan/reads.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>

#include "core/hash/hash.hpp"
#include "core/hashio/hashio.hpp"
#include "core/sources/names.hpp"
#include "core/takeout/sidecar.hpp"

namespace pm::scan {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Budget charged for one read. A size up to kWholeReadMax counts as itself, since read_whole keeps
// that many bytes; a larger file pays the flat kLargeFilePermit because its bytes pass through the
// buffer and are dropped. An empty file is charged 1, not 0.
std::uint64_t permit_bytes(std::uint64_t size) {
  return size > kWholeReadMax ? kLargeFilePermit : std::max<std::uint64_t>(size, 1);
}

// Reads `reader` to its end: hashes everything and keeps the bytes when the
// file is small enough to be held whole.
Result<FileRead> read_whole(hashio::ByteReader& reader, std::uint64_t size) {
  FileRead out;
  // Decided from the size the caller recorded, before the first byte is read; out.size below is
  // what was really read, so the two differ when the file has changed.
  const bool keep = size <= kWholeReadMax;
  hash::Blake3 hasher;
  // One buffer per thread, reused from file to file. Each read overwrites it, so a chunk must be
  // hashed and copied before the next.
  thread_local std::vector<std::uint8_t> buffer(kChunk);
  if (keep) out.head.reserve(size);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(std::move(n.error().text));
    if (*n == 0) break;
    const std::span<const std::uint8_t> got(buffer.data(), *n);
    hasher.update(got);
    if (keep) out.head.insert(out.head.end(), got.begin(), got.end());
    out.bytes_read += *n;
  }
  out.size = out.bytes_read;
  out.blake3 = hasher.hex();
  if (!keep) out.head.clear();
  return out;
}

// Both readers end here. A failed read also answers false, so one bad file does not look like a
// stopped pool.
bool submit(GroupContext& g, ScannedFile record, FileKind kind, Result<FileRead> read, DecodePermit permit) {
  auto& ctx = g.scan;
  ctx.submitted.fetch_add(1, std::memory_order_relaxed);
  record.kind = kind;
  if (!read) {
    permit.release();
    record.verdict = Verdict{Outcome::unreadable, fmt::format("read failed: {}", read.error())};
    record.error = read.error();
    ctx.records.send(std::move(record));
    return false;
  }
  ctx.token.files_read.fetch_add(1, std::memory_order_relaxed);
  ctx.token.bytes_read.fetch_add(read->bytes_read, std::memory_order_relaxed);
  ReadItem item;
  // Must be worked out before the next line moves the record, and its extension, away.
  item.is_json = kind == FileKind::sidecar && record.ext == "json";
  item.record = std::move(record);
  item.read = std::move(*read);
  // The reservation outlives this call: it travels as a number in the item, and fingerprint_item
  // gives it back.
  item.reserved = permit.detach();
  // Counted before the send, because a pool thread may take the item at once; a refused send takes
  // the count back.
  ctx.pending.fetch_add(1, std::memory_order_relaxed);
  if (!ctx.items.send(std::move(item))) {
    ctx.pending.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

std::optional<std::unique_lock<std::mutex>> hold(GroupContext& g) {
  if (!g.disk_lock) return std::nullopt;
  return std::unique_lock(*g.disk_lock);
}

}  // namespace

bool read_plain_file(GroupContext& g, ScannedFile record, FileKind kind, const std::string& path) {
  auto permit = g.scan.read_budget.acquire(permit_bytes(record.size));
  Result<FileRead> read = fail("");
  {
    // The inner block ends before submit, so the disk lock is not held while the item is handed
    // on. The reader is destroyed before the lock, so the file closes under it.
    auto lock = hold(g);
    auto fd = hashio::open_for_reading(path);
    if (!fd) {
      read = fail(std::move(fd.error().text));
    } else {
      hashio::FileReader reader(std::move(*fd));
      read = read_whole(reader, record.size);
    }
  }
  return submit(g, std::move(record), kind, std::move(read), std::move(permit));
}

bool read_zip_member(GroupContext& g, ScannedFile record, FileKind kind, const zip::Archive& archive,
                     const zip::Member& member) {
  // The permit and the keep-whole choice both use member.size, so they agree.
  auto permit = g.scan.read_budget.acquire(permit_bytes(member.size));
  Result<FileRead> read = fail("");
  {
    auto lock = hold(g);
    auto stream = archive.open_member(member);
    if (!stream) {
      read = fail(std::move(stream.error()));
    } else {
      hashio::MemberReader reader(std::move(*stream));
      read = read_whole(reader, member.size);
    }
  }
  return submit(g, std::move(record), kind, std::move(read), std::move(permit));
}

void fingerprint_item(ScanContext& ctx, ReadItem item, bool decode_check) {
  (void)decode_check;
  auto& record = item.record;
  record.blake3 = item.read.blake3;
  if (item.is_json) {
    // A view into item.read.head, valid only until the reset below.
    const std::string_view content(reinterpret_cast<const char*>(item.read.head.data()), item.read.head.size());
    takeout::read_takeout_json(content, record);
  }
  // Frees the held bytes before the budget is given back, so the budget does not count memory as
  // free while it is still in use.
  item.read = FileRead{};
  ctx.read_budget.release(item.reserved);
  ctx.records.send(std::move(record));
}

}  // namespace pm::scan
