// The 64-bit key that groups paths by the volume they live on. On Linux the
// volume of a path is the mount point holding it (found by the platform
// layer); the key is the 64-bit FNV-1a hash of that mount point as UTF-8
// text in full Unicode lower case. The empty text gives the offset basis.
// Thread safety: pure functions.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

namespace pm {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a64(std::string_view bytes);

// Key of a mount point (or of a relative path's first component).
std::uint64_t volume_key_of(std::string_view mount_point);

// From a path to its volume key; the scan is handed the system's one.
using VolumeKeyFn = std::function<std::uint64_t(std::string_view path)>;

// The text rule for a path whose mount is unknown: its first component
// ("/" for an absolute path, else the first name, "." or ".."), keyed as
// above.
std::uint64_t volume_key_by_text(std::string_view path);

}  // namespace pm
