/*
 * Turns minisign key and signature texts into plain structs and checks them with libsodium's
 * detached Ed25519 verify. Each text is base64 twice over: the outer layer gives the file's lines,
 * the inner one fixed-size records cut up by offset. A full check takes the key id, then the file
 * or its digest, then the global signature. For a prehashed signature, verify hashes the message
 * with Prehash and hands over to verify_digest.
 */
#include "core/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace pm::update {
namespace {

// Prehash keeps its state in a raw 384-byte buffer, so minisign.hpp needs no sodium.h; a libsodium
// with a larger state stops the build here instead of writing past it.
static_assert(sizeof(crypto_generichash_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space is part of the prefix: parse_signature drops exactly this many characters, and
// the global signature covers what follows.
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library is already set up, so only a negative result is a
// failure; the static runs it once, even with several threads.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Four characters carry three bytes, and the extra 3 covers a short tail: 56 characters reserve 45
// bytes and yield 42. Given an end pointer, libsodium stops at the first foreign character without
// failing, so the end is compared too; a trailing line break is therefore an error.
Result<std::vector<std::uint8_t>> from_base64(std::string_view text, std::string_view what) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(std::string(what) + " is not valid base64");
  out.resize(len);
  return out;
}

// The text's lines, each without its "\n" or "\r\n"; a final line break
// gives no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Rebuilds the signed message: the 64 signature bytes directly followed by the comment text, with
// no prefix or separator.
Result<void> check_global(const PublicKey& key, const Signature& sig) {
  std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

// Must precede the Ed25519 calls, as it also makes sure libsodium is ready; a differing id is
// reported as another key, not as a damaged file.
Result<void> check_key_id(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  if (sig.key_id != key.key_id) return fail("the file was signed with another key (key id differs)");
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  auto text = from_base64(base64_text, "the public key");
  if (!text) return fail(std::move(text.error()));
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("the public key is not a minisign public key file");
  auto raw = from_base64(lines[1], "the public key line");
  if (!raw) return fail(std::move(raw.error()));
  // 2 algorithm letters + 8 id bytes + 32 key bytes = 42; the exact size keeps both copies below
  // inside the buffer.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the public key line is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  auto text = from_base64(base64_text, "the signature");
  if (!text) return fail(std::move(text.error()));
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature file");
  auto raw = from_base64(lines[1], "the signature line");
  if (!raw) return fail(std::move(raw.error()));
  // Here the record is 2 + 8 + 64 = 74 bytes, and the second letter selects the form.
  if (raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("the signature line is not an Ed25519 minisign signature");
  auto global = from_base64(lines[3], "the global signature");
  if (!global) return fail(std::move(global.error()));
  if (global->size() != 64) return fail("the global signature has the wrong length");
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Prehash::Prehash() {
  sodium_ready();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Prehash::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes.data(), bytes.size());
}

// Closes the hash state, so call it once, after the last update.
Digest Prehash::finish() {
  Digest d{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), d.data(), d.size());
  return d;
}

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (auto id = check_key_id(key, sig); !id) return id;
  return check_global(key, sig);
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (sig.prehashed) {
    Prehash h;
    h.update(message);
    return verify_digest(key, sig, h.finish());
  }
  if (auto id = check_key_id(key, sig); !id) return id;
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return fail("the signature does not match the file");
  return check_global(key, sig);
}

Result<void> verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest) {
  if (!sig.prehashed) return fail("a legacy signature needs the whole file, not its digest");
  if (auto id = check_key_id(key, sig); !id) return id;
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail("the signature does not match the file");
  return check_global(key, sig);
}

}  // namespace pm::update
