// Digests every read and copy uses: BLAKE3 (the content key of the whole
// system) fed in pieces, and SHA-256 through OpenSSL for the manifests that
// ask for it. Hex forms are 64 lower-case digits.
// Thread safety: a hasher belongs to one thread; the free functions keep no
// state.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

#include "core/base/result.hpp"

namespace pm::hash {

using Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The 32 bytes of a 64-digit hex text (either case); nothing otherwise.
std::optional<Digest> digest_from_hex(std::string_view hex);

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&state_); }
  void update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  void update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher may go on.
  Digest digest() const;
  std::string hex() const;

 private:
  blake3_hasher state_;
};

Digest blake3(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

// SHA-256 over OpenSSL's EVP interface. A failure of the library (never
// expected) is kept and reported by hex().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  // Finishes the digest; the hasher cannot be fed afterwards.
  [[nodiscard]] Result<std::string> hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace pm::hash
