/*
 * Turns bytes into BLAKE3 and SHA-256 digests and converts digests to and from hex text. The
 * one-shot BLAKE3 helpers run a short-lived hasher over one input. SHA-256 goes through a
 * libcrypto opened at run time, so its hasher carries an ok flag from the constructor through
 * update() to hex(), where a failure at an earlier step finally surfaces.
 */
#include "core/hash/hash.hpp"

#include <openssl/evp.h>

#include "core/base/shared_library.hpp"

namespace pm::hash {
namespace {

// libcrypto is opened on the first SHA-256 (core/base/shared_library.hpp): most
// runs never hash with it. Without it every SHA-256 fails as the library's
// own failure would.
#define PM_CRYPTO_FUNCTIONS(X)                                                                   \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) \
  X(EVP_DigestFinal_ex)
PM_LIBRARY_API(CryptoApi, PM_CRYPTO_FUNCTIONS);

const CryptoApi* crypto() { return open_library_once<CryptoApi>(PM_LIBCRYPTO_FILE); }

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Digest> digest_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits "a7" give hi 10 and lo 7, so 10 << 4 | 7 = 167. The -1 check has to come first,
    // or a bad digit would be shifted into the byte.
    d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return d;
}

Digest Blake3::digest() const {
  Digest d{};
  blake3_hasher_finalize(&state_, d.data(), d.size());
  return d;
}

std::string Blake3::hex() const { return to_hex(digest()); }

Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.digest();
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

// md stays null when the library is missing, so the destructor never goes through a null lib. Once
// ok is false, no later update() sets it again.
struct Sha256::Ctx {
  const CryptoApi* lib = crypto();
  EVP_MD_CTX* md = nullptr;
  bool ok = false;
  bool finished = false;
  ~Ctx() {
    if (md) lib->EVP_MD_CTX_free(md);
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  const CryptoApi* lib = ctx_->lib;
  if (!lib) return;
  ctx_->md = lib->EVP_MD_CTX_new();
  ctx_->ok = ctx_->md != nullptr && lib->EVP_DigestInit_ex(ctx_->md, lib->EVP_sha256(), nullptr) == 1;
}
// Defaulted here because unique_ptr needs the complete Ctx to destroy it, and the header only
// declares that type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ctx_->ok && !ctx_->finished && !bytes.empty())
    ctx_->ok = ctx_->lib->EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::hex() {
  if (!ctx_->ok || ctx_->finished) return fail("SHA-256 failed in the crypto library");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Set before the final call, so a second hex() or a late update() stops at the flag instead of
  // touching a finalised context.
  ctx_->finished = true;
  if (ctx_->lib->EVP_DigestFinal_ex(ctx_->md, out, &len) != 1 || len != 32)
    return fail("SHA-256 failed in the crypto library");
  return to_hex(std::span<const std::uint8_t>(out, len));
}

}  // namespace pm::hash
