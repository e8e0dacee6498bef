// Rewriting a JPEG's head with new EXIF and XMP segments: the values go
// into its EXIF block (read, edited and written again whole), a packet goes
// into a new XMP segment right after it where the file has none, and the
// result is proven to differ from the source only in those segments. Its own
// unit, apart from the reads of enrichment, so that it can be fuzzed alone.
// Thread safety: pure; works on bytes the caller owns.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/repair/jpeg.hpp"
#include "core/repair/metadata.hpp"

namespace pm::repair {

struct RewriteFailure {
  enum class Kind {
    text,           // a malformed head, EXIF or IFD, or a failed proof
    too_large,      // the new EXIF block or packet does not fit a segment
    multi_picture,  // an MPF index before the change would point wrongly
  };
  Kind kind = Kind::text;
  std::string text;
};

struct RewrittenJpeg {
  std::vector<std::uint8_t> bytes;
  std::uint64_t head_size = 0;  // the source's bytes before SOS are its head
  bool packet_inserted = false;
};

// `jpeg` with `values` written into its EXIF (and a new XMP packet where
// the values hold one and the file has none), proven to differ from `jpeg`
// only in EXIF and XMP segments.
[[nodiscard]] std::expected<RewrittenJpeg, RewriteFailure> rewrite_jpeg_metadata(ByteView jpeg,
                                                                                 const MetadataValues& values);

}  // namespace pm::repair
