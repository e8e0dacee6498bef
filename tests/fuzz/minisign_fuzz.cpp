// The minisign key and signature readers on arbitrary bytes, taken both as
// the base64 a release feed carries and as the file text inside it: never
// crash. A signature that reads is checked against the empty file with a
// fixed key: a legacy one never verifies from a digest, a prehashed one
// gives the same verdict from the whole file as from its digest, and a
// version is read from its trusted comment only when that comment verifies.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/update/minisign.hpp"
#include "core/update/release.hpp"

namespace {

// The key of the all-zero seed with key id "pmfuzzid", the key the seed
// signatures are made with.
pm::update::PublicKey fixed_key() {
  pm::update::PublicKey key;
  unsigned char seed[crypto_sign_SEEDBYTES] = {};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.key.data(), secret, seed);
  std::memcpy(key.key_id.data(), "pmfuzzid", 8);
  return key;
}

void read_as(std::string_view base64) {
  static const pm::update::PublicKey key = fixed_key();
  (void)pm::update::parse_public_key(base64);
  const auto sig = pm::update::parse_signature(base64);
  if (!sig) return;
  const auto whole = pm::update::verify(key, *sig, std::span<const std::uint8_t>());
  pm::update::Prehash hash;
  const auto from_digest = pm::update::verify_digest(key, *sig, hash.finish());
  if (!sig->prehashed && from_digest) std::abort();
  if (sig->prehashed && whole.has_value() != from_digest.has_value()) std::abort();
  if (pm::update::signed_version(key, *sig) && !pm::update::verify_trusted_comment(key, *sig)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) std::abort();
  read_as(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string encoded(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  read_as(encoded);
  return 0;
}
