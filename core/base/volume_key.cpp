/*
 * Turns a mount point, or the first component cut from a path, into a 64-bit key by lower-casing
 * the text and hashing its bytes, so spellings that differ only in case share a key.
 */
#include "core/base/volume_key.hpp"

#include "core/base/text.hpp"

namespace pm {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t volume_key_of(std::string_view mount_point) {
  if (mount_point.empty()) return kFnvOffsetBasis;
  return fnv1a64(text::to_lower(mount_point));
}

std::uint64_t volume_key_by_text(std::string_view path) {
  if (path.empty()) return kFnvOffsetBasis;
  if (path.front() == '/') return volume_key_of("/");
  // Without a slash `find` gives npos and the whole text is kept.
  return volume_key_of(path.substr(0, path.find('/')));
}

}  // namespace pm
