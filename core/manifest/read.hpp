// Readers of the manifest formats: the digest manifests ("<hex>  <path>"
// lines, the path percent-encoded) and manifest.csv records. Both read line
// by line through 8192-byte buffers and refuse lines that are not UTF-8.
// Thread safety: a LineReader belongs to one caller; the rest is pure.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"

namespace pm::manifest {

// Physical lines of an open file, each with its line feed (the last one may
// lack it), read 8192 bytes at a time.
class LineReader {
 public:
  // Fails with the system's text.
  [[nodiscard]] static Result<LineReader> open(const std::filesystem::path& path);
  // The next line, or nothing at the end of the file. A line that is not
  // valid UTF-8 fails with "{path} line {n}: not valid UTF-8".
  [[nodiscard]] Result<std::optional<std::string>> next_line();
  // Lines read so far.
  std::uint64_t line_number() const { return line_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LineReader(io::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  io::UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t line_ = 0;
};

// One entry of a digest manifest.
struct ManifestLine {
  std::string path;    // percent-decoded
  std::string digest;  // A-Z lower-cased
};

// The percent-decoding of a manifest path: "%0A"/"%0a" to LF, "%0D"/"%0d"
// to CR, then "%25" to "%"; nothing else.
std::string decode_manifest_path(std::string_view encoded);

// The entries of a digest manifest in file order. Blank lines are skipped
// but counted; a line without a blank or tab fails with "{path} line {n}:
// expected '<hash>  <path>'".
[[nodiscard]] Result<std::vector<ManifestLine>> read_bagit_manifest(const std::filesystem::path& path);

// The next CSV record (its fields), or nothing at the end of the file. A
// quoted field may span lines; a file that ends inside quotes fails with
// "unterminated quoted CSV field".
[[nodiscard]] Result<std::optional<std::vector<std::string>>> read_csv_record(LineReader& reader);

}  // namespace pm::manifest
