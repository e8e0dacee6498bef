/*
 * Reads the packed asset table and unpacks single bodies from it. Table::parse walks the index
 * with a bounds-checked cursor, rejects the whole table at the first inconsistency and sorts the
 * entries by path, which find() relies on for its binary search. Paths, types and compressed
 * bodies remain views into the caller's bytes until decompress() writes a body into a string of
 * its own.
 */
#include "app/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace pm::app::assets {
namespace {

// Cursor over borrowed bytes. A read that does not fit returns false and leaves the position where
// it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool take(std::size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool u8(std::uint32_t& v) { return fixed(v, 1); }
  bool u16(std::uint32_t& v) { return fixed(v, 2); }
  bool u32(std::uint32_t& v) { return fixed(v, 4); }
  bool text(std::size_t n, std::string_view& out) {
    const std::size_t at = pos_;
    if (!take(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b_.data() + at), n);
    return true;
  }

 private:
  bool fixed(std::uint32_t& v, std::size_t n) {
    if (b_.size() - pos_ < n) return false;
    v = 0;
    // Lowest byte first: the bytes 0x34 0x12 give 0x1234.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b_[pos_ + i]} << (8 * i);
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Table> Table::parse(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::string_view magic;
  if (!r.text(4, magic) || magic != "PMAT") return fail("asset table: bad magic");
  std::uint32_t count = 0;
  if (!r.u32(count)) return fail("asset table: cut short");
  // Each entry needs at least 16 bytes of index: bound the count before reserving.
  if (count > bytes.size() / 16) return fail("asset table: entry count exceeds the table");
  Table t;
  t.entries_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t path_len = 0, type_len = 0, size = 0, off = 0, len = 0;
    Asset a;
    // The order of these reads is the layout of an entry. Each length must be read before the text
    // it measures, and || keeps that order and stops at the first failure.
    if (!r.u16(path_len) || !r.text(path_len, a.path) || !r.u8(type_len) || !r.text(type_len, a.content_type) ||
        !r.u32(size) || !r.u32(off) || !r.u32(len))
      return fail("asset table: index cut short");
    if (a.path.empty() || a.path.front() != '/') return fail("asset table: path without a leading /");
    // Subtracting avoids the 32-bit sum off + len, where 4294967295 + 2 would wrap to 1 and pass.
    // The first test keeps the subtraction from wrapping.
    if (off > bytes.size() || len > bytes.size() - off) return fail("asset table: body outside the table");
    a.size = size;
    a.brotli = bytes.subspan(off, len);
    t.entries_.push_back(a);
  }
  std::sort(t.entries_.begin(), t.entries_.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });
  // Sorting has made equal paths neighbours, so comparing adjacent entries finds any duplicate.
  for (std::size_t i = 1; i < t.entries_.size(); ++i)
    if (t.entries_[i - 1].path == t.entries_[i].path) return fail("asset table: duplicate path");
  return t;
}

const Asset* Table::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  // The recorded size bounds the output: a body that would decompress to more
  // fails here instead of growing a buffer.
  const auto r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  // A body that decodes without error but yields fewer bytes than recorded is caught by the size
  // comparison.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    return fail("asset " + std::string(asset.path) + ": damaged body");
  return out;
}

std::string_view lookup_path(std::string_view url_path) {
  if (url_path.empty() || url_path == "/") return "/index.html";
  return url_path;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},     {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},       {".svg", "image/svg+xml"},  {".mp3", "audio/mpeg"},
      {".png", "image/png"},      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},     {".txt", "text/plain"},     {".ico", "image/x-icon"},
  };
  // The dot is part of each suffix, so ".js" matches neither "x.mjs" nor "x.json" and the order of
  // the list does not matter. Case counts: "X.PNG" gets the fallback type.
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace pm::app::assets
