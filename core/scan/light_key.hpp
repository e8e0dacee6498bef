// Light keys: a cheap stand-in for a file's content identity, used by the
// scan instead of a full BLAKE3 for large videos and for large photos in
// formats we do not decode ourselves, when no other file shares the size.
// The key is BLAKE3 over a fixed tag, the size, the first 256 KiB and, where
// the data can be sought, the last 64 KiB: "t" + 64 hex digits for head and
// tail, "h" + 64 hex digits for head only (a forward-only zip stream).
//
// While sampling, the top-level `moov` box of a movie is looked for, so a
// sampled video's QuickTime metadata can be read without a full read.
//
// Every "no key" answer makes the caller read the whole data instead; only
// a failed seek or read is an error.
// Thread safety: no shared state; files are read with positioned reads, so
// several threads may sample one archive file at once.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/scan/precount.hpp"
#include "core/sources/record.hpp"

namespace pm::zip {
class MemberStream;
}

namespace pm::read {

inline constexpr std::string_view kLightKeyTag{"photo-marmix light key v1\0", 26};
inline constexpr std::uint64_t kLightKeyFloor = 327'680;  // size must be above it
inline constexpr std::uint64_t kHeadLength = 262'144;
inline constexpr std::uint64_t kTailLength = 65'536;
inline constexpr std::uint32_t kMaxTopBoxes = 4096;
inline constexpr std::uint64_t kMaxMoovPayload = 64ull << 20;

// Whether the scan should try a light key: a video, or a photo whose
// extension is none of the directly decoded ones; size above `minimum`; a
// size-count table present (`counts` null: no key) that holds the size
// fewer than 2 times.
bool wants_light_key(std::uint64_t size, scan::FileKind kind, std::string_view ext, std::uint64_t minimum,
                     const scan::SizeCounts* counts);

// "t" (tail given) or "h" followed by the key's 64 lower-case hex digits.
std::string format_light_key(std::uint64_t size, std::span<const std::uint8_t> head,
                             std::optional<std::span<const std::uint8_t>> tail);

// A "t" key of the `size` bytes at `data_start` of the file open on `fd`
// (borrowed; read with positioned reads, so the file position is not
// used): the sampled read; nothing when no key applies; or the read error.
[[nodiscard]] Result<std::optional<scan::FileRead>> light_key_file(int fd, std::uint64_t data_start,
                                                                   std::uint64_t size, scan::FileKind kind);

// The outcome of sampling a forward-only member stream: either `read` (an
// "h" key) or, when no key applies, the bytes already taken from the stream
// (the caller continues the full read from them).
struct MemberSample {
  std::optional<scan::FileRead> read;
  scan::Bytes taken;
};
[[nodiscard]] Result<MemberSample> light_key_member(zip::MemberStream& stream, std::uint64_t size,
                                                    scan::FileKind kind);

}  // namespace pm::read
