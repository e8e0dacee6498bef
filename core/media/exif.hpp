// EXIF read from bytes in memory. `find_exif_block` locates the TIFF block
// inside JPEG (APP1 "Exif"), TIFF, HEIF (the Exif item), PNG (eXIf) and WebP
// (EXIF) data; `Exif::parse` reads the primary image's IFD0 and its Exif and
// GPS sub-IFDs from it. Values are looked up by tag and context, never
// converted wholesale. Every offset, count and size read from the block is
// checked in 64-bit against the block before use; an entry that does not
// fit is treated as missing; only these three directories are read, so a
// directory chain that loops is never followed. The thumbnail IFD is never
// read.
// Thread safety: an Exif borrows its block (keep the bytes alive while it
// lives) and is immutable; functions are pure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pm::exif {

using ByteSpan = std::span<const std::uint8_t>;

enum class Context { tiff, exif, gps };

// TIFF field types.
enum Type : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
  kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13,
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  ByteSpan bytes;  // the value's count x size bytes inside the block
};

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

class Exif {
 public:
  // Reads the TIFF header and IFD0 of `tiff` (borrowed); none when the
  // header or IFD0 is unusable. Broken sub-IFDs are left out.
  static std::optional<Exif> parse(ByteSpan tiff);

  // The entry of `tag` in the directory of `ctx`, or nullptr.
  const Entry* find(std::uint16_t tag, Context ctx) const;

  // The components of an Ascii value: the bytes split at NUL, a final empty
  // piece (the terminator) dropped. Empty for another type.
  std::vector<std::string_view> ascii(const Entry& e) const;
  // The first element of a Byte, Short or Long value.
  std::optional<std::uint32_t> first_uint(const Entry& e) const;
  std::optional<std::uint32_t> uint_value(std::uint16_t tag, Context ctx) const;
  // The elements of a Rational value; empty for another type.
  std::vector<Rational> rationals(const Entry& e) const;

  bool big_endian() const { return big_endian_; }

 private:
  std::uint16_t u16(const std::uint8_t* p) const;
  std::uint32_t u32(const std::uint8_t* p) const;
  bool read_ifd(std::uint64_t offset, std::vector<Entry>& out);

  ByteSpan block_;
  bool big_endian_ = false;
  std::vector<Entry> ifd0_, exif_, gps_;
};

// Where the TIFF block of the EXIF data lies in `head`, by container; none
// when there is none (or it does not lie within `head`).
std::optional<ByteSpan> find_exif_block(ByteSpan head);

// Trim white space, drop trailing NULs, trim again (bytes made valid UTF-8).
std::string trim_exif_text(std::string_view text);

// The first non-empty trimmed component of an Ascii value of `tag`.
std::optional<std::string> exif_text(const Exif& exif, std::uint16_t tag, Context ctx);

// A GPS coordinate in signed decimal degrees from a Rational triple and its
// reference letter; none when the value is not usable.
std::optional<double> gps_from_exif(const Exif& exif, std::uint16_t value_tag, std::uint16_t ref_tag,
                                    char negative_letter);

}  // namespace pm::exif
