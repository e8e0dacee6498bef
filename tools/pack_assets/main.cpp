// pm-pack-assets DIST OUT: packs every file below DIST into one asset table
// (format in app/assets/assets.hpp), each body compressed with brotli at the
// highest quality; identical files share one body. The output is written to
// OUT.tmp and renamed, so an interrupted build never leaves half a table.
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets/assets.hpp"

namespace fs = std::filesystem;

namespace {

// Appends the low `bytes` bytes of v, least significant first: 0x1234 with bytes = 2 gives 34 12.
// Higher bits are dropped silently, so a value must fit the field width chosen by the caller.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool compress(const std::string& in, std::string& out) {
  // Room for the worst case up front, since the one-shot encoder cannot grow its output.
  out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 64);
  // n goes in as the capacity and comes back as the compressed length, which the second resize
  // trims to.
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pm-pack-assets DIST OUT\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];
  std::map<std::string, fs::path> files;  // sorted: the table is reproducible
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Keys are rooted and use forward slashes on every platform: DIST/js/a.js becomes /js/a.js.
    files[std::string("/").append(fs::relative(it->path(), dist).generic_string())] = it->path();
  }
  // A walk that stopped on an error is rejected too, so a partial tree is never packed.
  if (ec || files.empty() || !files.contains("/index.html")) {
    std::fprintf(stderr, "pm-pack-assets: no built interface in %s\n", dist.c_str());
    return 1;
  }
  struct Entry {
    std::string path, type;
    std::uint32_t size, body;
  };
  std::vector<Entry> entries;
  std::vector<std::string> bodies;
  std::map<std::string, std::uint32_t> body_of;  // file bytes -> body index
  for (const auto& [path, file] : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    // The limits match the table's fields: 4 bytes for the content size, 2 for the path length. An
    // empty file passes, because the failed insertion marks ss and not in.
    if (!in || bytes.size() > 0xffffffffu || path.size() > 0xffff) {
      std::fprintf(stderr, "pm-pack-assets: cannot take %s\n", file.c_str());
      return 1;
    }
    // The candidate index is where the next body will land; for bytes already seen, try_emplace
    // keeps the earlier index and nothing is compressed again.
    auto [at, fresh] = body_of.try_emplace(bytes, static_cast<std::uint32_t>(bodies.size()));
    if (fresh) {
      std::string packed;
      if (!compress(bytes, packed)) {
        std::fprintf(stderr, "pm-pack-assets: brotli failed on %s\n", file.c_str());
        return 1;
      }
      bodies.push_back(std::move(packed));
    }
    entries.push_back({path, std::string(pm::app::assets::content_type_for(path)),
                       static_cast<std::uint32_t>(bytes.size()), at->second});
  }
  // Bodies follow the index, so its size must be known before any offset. The 8 is magic plus
  // entry count; the 12 is three 4-byte numbers. One entry with an 11-byte path and a 9-byte type
  // takes 35, putting the first body at 43.
  std::size_t index_size = 8;
  for (const auto& e : entries) index_size += 2 + e.path.size() + 1 + e.type.size() + 12;
  std::vector<std::uint32_t> offsets;
  std::size_t off = index_size;
  for (const auto& b : bodies) {
    offsets.push_back(static_cast<std::uint32_t>(off));
    off += b.size();
  }
  std::string table = "PMAT";
  put(table, entries.size(), 4);
  // Field order and widths here must agree with the index_size sum, or every offset points to the
  // wrong place.
  for (const auto& e : entries) {
    put(table, e.path.size(), 2);
    table += e.path;
    put(table, e.type.size(), 1);
    table += e.type;
    // Uncompressed size first, then the offset from the table's start and the compressed length.
    put(table, e.size, 4);
    put(table, offsets[e.body], 4);
    put(table, bodies[e.body].size(), 4);
  }
  for (const auto& b : bodies) table += b;
  const fs::path tmp = out_path.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "pm-pack-assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::fprintf(stderr, "pm-pack-assets: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
