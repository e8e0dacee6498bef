// Fixed-width numbers read from bytes in either byte order. The caller has
// already checked that the bytes lie inside its buffer.
// Thread safety: pure.
#pragma once
#include <cstdint>

namespace pm::byte_order {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

inline std::uint16_t u16(const std::uint8_t* p, bool little_endian) { return little_endian ? le16(p) : be16(p); }
inline std::uint32_t u32(const std::uint8_t* p, bool little_endian) { return little_endian ? le32(p) : be32(p); }

}  // namespace pm::byte_order
