/*
 * Writes ZIP archives byte by byte, so that tests can also get headers that contradict the data.
 * Each entry passes through write_local, which appends header and data and returns the true values
 * as a Written; write_directory then turns these, or the entry's overrides, into the central
 * directory and end records. make_zip builds the archive in memory, while write_sparse_zip puts a
 * huge entry on disk without writing its data. Entries and Written records must stay in the same
 * order, as they are paired by index.
 */
#include "tests/support/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace pm::test {
namespace {

void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// CRC-32 of `n` zero bytes without touching them all.
std::uint32_t crc_of_zeros(std::uint64_t n) {
  static const std::string block(1 << 20, '\0');
  const std::uint32_t block_crc = crc_of(block);
  std::uint32_t crc = 0;
  std::uint64_t done = 0;
  // Binary powers of the 1 MiB block, combined as needed.
  std::uint32_t power = block_crc;
  std::uint64_t power_len = block.size();
  // For 3.5 MiB this is 3, binary 11: the 1 MiB and 2 MiB powers are combined, and 0.5 MiB is left
  // as the rest.
  std::uint64_t blocks = n / block.size();
  while (blocks) {
    if (blocks & 1) {
      crc = static_cast<std::uint32_t>(crc32_combine64(crc, power, static_cast<z_off64_t>(power_len)));
      done += power_len;
    }
    // Joining a run of zeros with itself gives the CRC of twice the length, so the loop takes one
    // step per bit of `blocks`.
    power = static_cast<std::uint32_t>(crc32_combine64(power, power, static_cast<z_off64_t>(power_len)));
    power_len *= 2;
    blocks >>= 1;
  }
  // Less than 1 MiB, so a prefix of `block` covers it.
  const std::uint64_t rest = n - done;
  return static_cast<std::uint32_t>(crc32_combine64(crc, crc_of(std::string_view(block).substr(0, rest)),
                                                    static_cast<z_off64_t>(rest)));
}

// What was really written for an entry, kept for its descriptor and directory record.
struct Written {
  std::uint64_t offset, size, csize;
  std::uint32_t crc;
  std::uint16_t method, flags;
};

std::string zip64_extra(std::uint64_t size, std::uint64_t csize, std::uint64_t offset) {
  std::string x;
  put16(x, 0x0001);
  // Three 8-byte values; with the 4-byte field header this makes the 28 bytes that write_directory
  // declares.
  put16(x, 24);
  put64(x, size);
  put64(x, csize);
  put64(x, offset);
  return x;
}

// Writes one local header with its data at out.size() (plus `base`).
Written write_local(std::string& out, std::uint64_t base, const ZipEntry& e, bool zip64,
                    std::string_view data_override = {}, std::uint64_t hole = 0, std::uint32_t hole_crc = 0) {
  Written w{};
  // `out` may be only a later piece of the file; `base` is where that piece starts.
  w.offset = base + out.size();
  // A hole takes its size and CRC from the arguments, and its data is never appended. An override
  // of the method changes only the number in the headers, not how the data is packed.
  const std::string body = hole ? std::string(data_override) : (e.deflate ? raw_deflate(e.data) : e.data);
  w.size = hole ? hole : e.data.size();
  w.csize = hole ? hole : body.size();
  w.crc = hole ? hole_crc : crc_of(e.data);
  w.method = e.deflate ? 8 : 0;
  w.flags = static_cast<std::uint16_t>(e.extra_flags | (e.utf8_flag ? 0x0800 : 0) | (e.data_descriptor ? 0x0008 : 0));
  // With a descriptor, CRC and sizes are 0 here and follow after the data.
  const bool dd = e.data_descriptor;
  put32(out, 0x04034b50);
  put16(out, zip64 ? 45 : 20);
  put16(out, w.flags);
  put16(out, e.method.value_or(w.method));
  put32(out, e.dos_time);
  put32(out, dd ? 0 : w.crc);
  std::string extra_fixed;
  if (zip64) {  // the local ZIP64 field holds only the two sizes
    put16(extra_fixed, 0x0001);
    put16(extra_fixed, 16);
    put64(extra_fixed, dd ? 0 : w.size);
    put64(extra_fixed, dd ? 0 : w.csize);
  }
  // The fixed fields put the compressed size first, the ZIP64 field the uncompressed one.
  // 0xFFFFFFFF sends the reader to the ZIP64 field.
  put32(out, zip64 ? 0xFFFFFFFF : (dd ? 0 : w.csize));
  put32(out, zip64 ? 0xFFFFFFFF : (dd ? 0 : w.size));
  put16(out, e.name.size());
  put16(out, extra_fixed.size());
  out += e.name;
  out += extra_fixed;
  if (!hole) out += body;
  return w;
}

// Must directly follow the entry's data. The sizes take 8 bytes each with ZIP64, otherwise 4.
void write_descriptor(std::string& out, const Written& w, bool zip64) {
  put32(out, 0x08074b50);
  put32(out, w.crc);
  if (zip64) {
    put64(out, w.csize);
    put64(out, w.size);
  } else {
    put32(out, w.csize);
    put32(out, w.size);
  }
}

void write_directory(std::string& out, std::uint64_t base, const std::vector<ZipEntry>& entries,
                     const std::vector<Written>& written, const ZipOptions& o) {
  const std::uint64_t dir_offset = base + out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const Written& w = written[i];
    // Overrides reach the directory only; the local header keeps the true values, so the two can
    // disagree.
    const std::uint64_t size = e.size.value_or(w.size), csize = e.compressed_size.value_or(w.csize);
    const std::uint64_t offset = e.local_offset.value_or(w.offset);
    // 0xFFFFFFFF itself counts as too big because it is the marker. One such value moves all three
    // into the ZIP64 field.
    const bool big = o.zip64 || size >= 0xFFFFFFFF || csize >= 0xFFFFFFFF || offset >= 0xFFFFFFFF;
    put32(out, 0x02014b50);
    put16(out, big ? 45 : 20);
    put16(out, big ? 45 : 20);
    put16(out, w.flags);
    put16(out, e.method.value_or(w.method));
    put32(out, e.dos_time);
    put32(out, e.crc32.value_or(w.crc));
    put32(out, big ? 0xFFFFFFFF : csize);
    put32(out, big ? 0xFFFFFFFF : size);
    put16(out, e.name.size());
    put16(out, big ? 28 : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, big ? 0xFFFFFFFF : offset);
    out += e.name;
    if (big) out += zip64_extra(size, csize, offset);
  }
  // Taken before the end records are appended, as they are not part of the directory.
  const std::uint64_t dir_size = base + out.size() - dir_offset;
  // May differ from the number of records written above.
  const std::uint64_t count = o.declared_entries.value_or(entries.size());
  const bool big = o.zip64 || count >= 0xFFFF || dir_offset >= 0xFFFFFFFF || dir_size >= 0xFFFFFFFF;
  if (big) {
    const std::uint64_t rec = base + out.size();
    put32(out, 0x06064b50);
    // The record's size without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, dir_size);
    put64(out, dir_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator holds the offset of the ZIP64 end record, noted before that was written.
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, big ? 0xFFFF : count);
  put16(out, big ? 0xFFFF : count);
  put32(out, big ? 0xFFFFFFFF : dir_size);
  put32(out, big ? 0xFFFFFFFF : dir_offset);
  put16(out, o.comment.size());
  out += o.comment;
}

}  // namespace

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream, without zlib header or checksum, as ZIP
  // entries need.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ZipEntry zip_entry(std::string name, std::string data, bool deflate) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.deflate = deflate;
  return e;
}

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  std::string out;
  std::vector<Written> written;
  for (const ZipEntry& e : entries) {
    written.push_back(write_local(out, 0, e, options.zip64));
    if (e.data_descriptor) write_descriptor(out, written.back(), options.zip64);
  }
  write_directory(out, 0, entries, written, options);
  return out;
}

bool write_sparse_zip(const std::filesystem::path& path, std::string_view hole_name, std::uint64_t hole_size,
                      const std::vector<ZipEntry>& after) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string head;
  ZipEntry hole;
  hole.name = std::string(hole_name);
  std::vector<ZipEntry> all{hole};
  std::vector<Written> written;
  written.push_back(write_local(head, 0, hole, true, {}, hole_size, crc_of_zeros(hole_size)));
  bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  // The data would fill this gap. With a 55-byte head and a 5 GiB hole, the tail starts at
  // 5368709175.
  const std::uint64_t base = head.size() + hole_size;
  std::string tail;
  for (const ZipEntry& e : after) {
    all.push_back(e);
    written.push_back(write_local(tail, base, e, true));
  }
  ZipOptions o;
  o.zip64 = true;
  write_directory(tail, base, all, written, o);
  // Writing beyond the end leaves a gap that reads as zeros, which is what the CRC in the head was
  // computed for. A short write counts as failure.
  ok = ok && ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(base)) == static_cast<ssize_t>(tail.size());
  // close() stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace pm::test
