// Minisign signatures on libsodium (Ed25519, BLAKE2b-512).
//
// The key and the signature arrive as base64 of the whole `.pub` and
// `.minisig` texts, the form release feeds carry. A public key file is an
// "untrusted comment:" line and the key line (base64 of "Ed", the 8-byte key
// id and the 32-byte key). A signature file is an "untrusted comment:" line,
// the signature line (base64 of the algorithm, the key id and 64 bytes), a
// "trusted comment:" line and the global signature (64 bytes over the
// signature and the trusted comment's text). The algorithm "ED" signs the
// BLAKE2b-512 digest of the file (the default form, which a file of any size
// can be checked against while it streams); "Ed" signs the file itself (the
// legacy form, which needs the whole file at once).
//
// A signature verifies only when its key id is the key's, the file's
// signature holds and the global signature holds, so an edited trusted
// comment fails as surely as an edited file.
// Thread safety: the values are plain data; a Prehash belongs to one thread.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace pm::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Digest = std::array<std::uint8_t, 64>;

// The key from base64 of a `.pub` text; says what is wrong otherwise.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view base64_text);
// The signature from base64 of a `.minisig` text; says what is wrong otherwise.
[[nodiscard]] Result<Signature> parse_signature(std::string_view base64_text);

// The BLAKE2b-512 digest of a file fed in pieces, as the "ED" form signs it.
class Prehash {
 public:
  Prehash();
  void update(std::span<const std::uint8_t> bytes);
  Digest finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks that `sig` was made with `key` and that its trusted comment is the
// key holder's (the global signature), without the file: what the comment
// says can then be relied on before anything is downloaded.
[[nodiscard]] Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);

// Checks `sig` over the whole file `message` with `key`, in either form.
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& sig,
                                  std::span<const std::uint8_t> message);
// Checks a prehashed `sig` against the file's `digest` (Prehash). Fails for a
// legacy signature, which cannot be checked from a digest.
[[nodiscard]] Result<void> verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest);

}  // namespace pm::update
