// Enrichment of library copies: the bytes a JPEG's library copy receives
// when its metadata should change, and the record of what was done.
//
// The source is read once into one buffer, verified against its scan
// identity on the way. A JPEG whose values can go into its head gets new
// EXIF (and, where only XMP carries a value, XMP) segments; the copy is then
// proven to differ from the source only in those segments, and the source's
// head (every byte before the start of scan) comes back so that the library
// can keep it: the head plus the copy from its SOS marker on is the source.
// Anything else keeps the source bytes and takes an XMP sidecar instead.
// Nothing is written here: the library build writes the copy, the head and
// the row.
// Thread safety: calls share the inputs read-only; each caller brings its
// own zip archive cache and owns its buffers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/hash/stream.hpp"
#include "core/repair/jpeg_rewrite.hpp"
#include "core/repair/metadata.hpp"

namespace pm::repair {

// Larger sources are never loaded for enrichment.
inline constexpr std::uint64_t kMaxEnrichBytes = 268'435'456;

// What enrichment reads of one planned copy.
struct EnrichSource {
  hashio::ScanIdentity identity;
  std::filesystem::path path;  // the file; for a zip member the zip file
  std::string zip_member;      // empty for a plain file
  std::int64_t file_id = 0;
  std::uint64_t planned_size = 0;
};

// The source's head kept beside a rewritten copy.
struct SavedHead {
  std::string path;  // library-relative, "/"-separated
  std::vector<std::uint8_t> bytes;
  std::string blake3;
  std::uint64_t size = 0;
};

struct EnrichOutcome {
  std::vector<std::uint8_t> bytes;  // what the copy receives
  std::string source_blake3;
  std::string library_blake3;  // == source_blake3 unless method is "exif"
  std::uint64_t size = 0;
  std::vector<std::string> fields;  // only the values the copy (or its sidecar) carries
  std::string method;               // "exif", "xmp_sidecar" or "none"
  std::string identity;             // "scan_data_identical" or "media_bytes_unchanged"
  std::optional<SavedHead> head;    // method "exif" only
};

// Nothing (copy the ordinary way), the read or verification failure text,
// or the outcome.
[[nodiscard]] Result<std::optional<EnrichOutcome>> enrich_metadata(
    const EnrichSource& source, const EnrichmentInputs& inputs, hashio::ZipArchiveCache& zip_cache);

// "_Recovery/_Metadata/<first two>/<blake3>.jpghead".
std::string saved_head_path(std::string_view source_blake3);

}  // namespace pm::repair
