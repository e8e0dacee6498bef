/*
 * Decodes, repairs and encodes UTF-8 by hand and leaves normalisation, lower-casing and character
 * properties to ICU. Two helpers carry the decoding: valid_sequence_length accepts a sequence or
 * returns 0, and invalid_prefix_length then says how many bytes one U+FFFD stands for. Validation,
 * repair and next_code_point share the first, so they agree on what is well formed. Text bound for
 * ICU goes through to_unicode, which repairs it first. Thousands grouping and Base64 stand apart
 * from this.
 */
#include "core/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

namespace pm::text {
namespace {

// Length of the valid UTF-8 sequence starting at `p`, or 0 when invalid.
// Follows the well-formed table of Unicode (D92): no overlongs, surrogates
// or code points above U+10FFFF.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t avail) {
  // Reads the first byte unchecked, so `avail` must be at least 1.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  // Checks the length before the byte, so a sequence cut off by the end of the text is invalid.
  // `lo` and `hi` narrow the second byte where the lead byte alone is not enough.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // E0 followed by less than A0 would be an overlong form of a code point that fits in two bytes.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by more than 9F would encode a surrogate, U+D800 to U+DFFF.
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 followed by more than 8F would lie above U+10FFFF.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the maximal subpart of an ill-formed sequence at `p` (at least
// 1), so each one becomes a single U+FFFD as the Unicode practice says.
std::size_t invalid_prefix_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  // The number of continuation bytes the lead byte calls for; the second byte has the same
  // narrowed ranges as in valid_sequence_length and the two must stay in step.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2, hi = (b0 == 0xED ? 0x9F : 0xBF);
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else return 1;
  std::size_t i = 1;
  // E2 82 41 gives 2, as the third byte is no continuation. ED A0 80 gives 1 because A0 is out of
  // range after ED, and the two bytes left over then count 1 each.
  if (i < avail && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i <= need && i < avail && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return i;
}

// ICU takes lengths as int32_t, so the text must be shorter than 2 GiB.
icu::UnicodeString to_unicode(std::string_view utf8) {
  if (is_valid_utf8(utf8))
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const std::string fixed = lossy_utf8(utf8);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(fixed.data(), static_cast<int32_t>(fixed.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence_length(p + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence_length(p + i, bytes.size() - i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1, so the loop advances on malformed input too.
      i += invalid_prefix_length(p + i, bytes.size() - i);
    }
  }
  return out;
}

// `pos` must be below the size of `utf8`. A malformed sequence moves it past the whole invalid
// prefix, which can be more than one byte: two for E2 82 41.
char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data()) + pos;
  const std::size_t n = valid_sequence_length(p, utf8.size() - pos);
  if (n == 0) {
    pos += invalid_prefix_length(p, utf8.size() - pos);
    return 0xFFFD;
  }
  pos += n;
  // The masks drop the length bits of the lead byte and the top two bits of the others: E2 80 A6
  // gives 2, 0 and 26 hex, joined as U+2026.
  switch (n) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the appended bytes are well-formed whatever `cp` was.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string nfc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance belongs to ICU and is shared; it must not be deleted.
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return lossy_utf8(utf8);
  const icu::UnicodeString src = to_unicode(utf8);
  if (norm->isNormalized(src, status) && U_SUCCESS(status)) return to_utf8(src);
  // The check above may have left a failure in `status`, and ICU functions do nothing when handed
  // one.
  status = U_ZERO_ERROR;
  const icu::UnicodeString out = norm->normalize(src, status);
  if (U_FAILURE(status)) return lossy_utf8(utf8);
  return to_utf8(out);
}

std::string to_lower(std::string_view utf8) {
  bool ascii = true;
  // Bytes from 0x80 up, malformed ones included, send the text to ICU; pure ASCII skips the
  // conversion both ways.
  for (unsigned char c : utf8) ascii &= c < 0x80;
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  icu::UnicodeString s = to_unicode(utf8);
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // lower "I" to a dotless i.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_format_char(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR; }

bool is_control_or_format(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_format_char(cp); }

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    std::size_t next = start;
    // Decodes with a copy of the position, so `start` moves only once the character proves to be
    // white space.
    if (!is_white_space(next_code_point(utf8, next))) break;
    start = next;
  }
  std::size_t end = utf8.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(utf8[b]) & 0xC0) == 0x80) --b;
    std::size_t probe = b;
    // The decoded character must end exactly at `end`; otherwise the tail is malformed and
    // trimming stops there. The result is a view into the caller's text.
    if (!is_white_space(next_code_point(utf8, probe)) || probe != end) break;
    end = b;
  }
  return utf8.substr(start, end - start);
}

std::size_t floor_char_boundary(std::string_view utf8, std::size_t max_bytes) {
  if (max_bytes >= utf8.size()) return utf8.size();
  // `utf8[i]` is the first byte left out; if it is a continuation byte, the cut would split a
  // character. For "aé" (61 C3 A9) and 2 bytes, the index steps back from 2 to 1.
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string format_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: 1234567 gets its commas before index 1 (6 left) and index 4
    // (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes yields four characters, so 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes first because a negative char would otherwise extend its sign over
    // the other bytes.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two letters and "==", two give three letters and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace pm::text
