// Thumbnails: where a file's picture is cached, how it is rendered and how a
// file id becomes the record that says where its bytes are.
//
// Cache: the entry of (file, size) is
//   <cache root>/<shard>/<file id>-<cid prefix>-<px>.jpg
// with the shard the content id's first two characters ("00" when shorter)
// and the prefix its first 16. Entries are only ever created, through a
// ".partial" file renamed without replacing, so two threads rendering one
// entry leave exactly one file and a reader never sees half of one. A
// content id that is not made of [0-9a-z] is refused before any path is
// built from it.
//
// Rendering: HEIF goes to the platform decoder only; every other format to
// the built-in decoders first and to the platform decoder when they fail. A
// JPEG is decoded at the largest DCT scale that still covers the fitted
// size. Decoded pixels are reserved in a DecodeBudget before they are
// allocated, so a handful of renderers never hold gigabytes.
// Thread safety: every function may run on any thread at once; a
// ZipArchiveCache belongs to one thread.
#pragma once
#include "core/scan/location.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/budget.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/base/result.hpp"

namespace pm::zip {
class Archive;
}

namespace pm::thumbs {

inline constexpr std::uint64_t kMaxSourceBytes = 536'870'912;
inline constexpr int kJpegQuality = 82;

// One file to picture: where its bytes are, shared with the rest of the core.
using ThumbSource = files::ThumbSource;
using files::join_source_path;
using files::load_file_location;

// A missing platform codec, told apart from other failures.
enum class ThumbError : std::uint8_t { kHeicCodecMissing = 0, kCodecMissing = 1 };
const char* thumb_error_text(ThumbError e);
// The code the interface knows: "heicCodecMissing" / "codecMissing".
const char* thumb_error_code(ThumbError e);

struct ThumbFailure {
  std::string text;
  std::optional<ThumbError> cause;
};
template <typename T>
using ThumbResult = std::expected<T, ThumbFailure>;

// The platform decoder's contract: JPEG bytes fitted within px, upright, or
// a failure that says whether a codec is missing.
struct PlatformFailure {
  bool codec_missing = false;
  std::string text;
};
using PlatformDecoder = std::function<std::expected<std::vector<std::uint8_t>, PlatformFailure>(
    std::span<const std::uint8_t>, std::optional<std::uint32_t>, std::uint32_t)>;

struct RenderContext {
  // Required for HEIF and as the fallback; null answers every platform
  // decode as a missing codec.
  PlatformDecoder platform;
  // Where decoded pixels are reserved; null uses shared_decode_budget().
  DecodeBudget* budget = nullptr;
};

// The caller's one-entry cache of an open zip archive.
class ZipArchiveCache {
 public:
  ZipArchiveCache();
  ~ZipArchiveCache();
  ZipArchiveCache(ZipArchiveCache&&) noexcept;
  ZipArchiveCache& operator=(ZipArchiveCache&&) noexcept;
  const std::filesystem::path& path() const { return path_; }
  // Times an archive was opened into this cache (tests).
  unsigned opens() const { return opens_; }

 private:
  friend ThumbResult<std::vector<std::uint8_t>> load_thumb_source(ZipArchiveCache&, const ThumbSource&);
  std::filesystem::path path_;
  std::unique_ptr<zip::Archive> archive_;
  unsigned opens_ = 0;
};

// Whether `cid` may name a cache entry: non-empty, [0-9a-z] only.
bool valid_content_id(std::string_view cid);

// The entry's path; fails for a content id that is not [0-9a-z].
[[nodiscard]] Result<std::filesystem::path> thumb_path(const WritableRoots& cache, const ThumbSource& src,
                                                       std::uint32_t px);

// Stores `jpeg` as the entry. Another thread's entry (or its live partial)
// counts as success; a ".partial" older than 10 minutes, left by a crash,
// is removed and the store tried once more.
[[nodiscard]] ThumbResult<void> store_thumb(const WritableRoots& cache, const ThumbSource& src,
                                            std::uint32_t px, std::span<const std::uint8_t> jpeg);

// Makes sure the entry exists: true when it rendered and stored it, false
// when a regular file was already there.
[[nodiscard]] ThumbResult<bool> ensure_thumb(const WritableRoots& cache, const ThumbSource& src,
                                             std::uint32_t px, std::span<const std::uint8_t> content,
                                             const RenderContext& ctx);

// The entry's bytes, rendered from the source and stored first when missing
// or empty.
[[nodiscard]] ThumbResult<std::vector<std::uint8_t>> thumb_bytes(const WritableRoots& cache,
                                                                 const ThumbSource& src, std::uint32_t px,
                                                                 ZipArchiveCache& zips,
                                                                 const RenderContext& ctx);

// The source's bytes (a plain file or a zip member), at most 512 MiB.
[[nodiscard]] ThumbResult<std::vector<std::uint8_t>> load_thumb_source(ZipArchiveCache& zips,
                                                                       const ThumbSource& src);

// Whether the bytes are HEIF by their ftyp brands (AVIF is not).
bool is_heif(std::span<const std::uint8_t> bytes);

// Renders `bytes` (format from the content) upright within px x px, never
// enlarged, as a JPEG of quality 82.
[[nodiscard]] ThumbResult<std::vector<std::uint8_t>> make_thumb(std::span<const std::uint8_t> bytes,
                                                                std::optional<std::uint32_t> stored_orientation,
                                                                std::uint32_t px, const RenderContext& ctx);

// Size of a w x h picture fitted within px: rounded to nearest, at least 1,
// never enlarged.
std::pair<std::uint32_t, std::uint32_t> fit_thumb(std::uint32_t w, std::uint32_t h, std::uint32_t px);

}  // namespace pm::thumbs
