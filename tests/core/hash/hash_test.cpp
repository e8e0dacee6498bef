/*
 * Checks the BLAKE3 and SHA-256 helpers against fixed digests, and the hex parser against digests
 * it must accept or refuse.
 */
#include "core/hash/hash.hpp"

#include <gtest/gtest.h>

namespace pm::hash {
namespace {

TEST(Hash, KnownDigests) {
  // Published test vectors of the empty input and "abc".
  EXPECT_EQ(blake3_hex(std::string_view()), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Sha256 sha;
  const std::string abc = "abc";
  sha.update({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(sha.hex().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha.hex());  // finished once
}

TEST(Hash, HexRoundTripAndRejects) {
  const std::string hex = blake3_hex(std::string_view("x"));
  auto d = digest_from_hex(hex);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_hex(*d), hex);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(digest_from_hex(upper), d);
  // Three malformed texts: 63 digits, 65 digits, and 64 characters of which the first is no hex
  // digit, so length and alphabet are each tested alone.
  for (std::string bad : {hex.substr(1), hex + "0", "g" + hex.substr(1)}) EXPECT_FALSE(digest_from_hex(bad)) << bad;
}

}  // namespace
}  // namespace pm::hash
