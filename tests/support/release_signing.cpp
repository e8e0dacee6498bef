/*
 * Wraps the minisign command-line tool and libsodium's base64. The constructor writes a key pair
 * into the object's own folder, and sign() runs the tool on files there, so a key works only while
 * its ReleaseKey lives.
 */
#include "tests/support/release_signing.hpp"

#include <sodium.h>

#include <vector>

#include "tests/support/images.hpp"

namespace pm::test {

ReleaseKey::ReleaseKey() {
  ok_ = run_tool({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string ReleaseKey::public_base64() const { return base64(dir_.read("key.pub")); }

std::string ReleaseKey::sign(std::string_view bytes, bool legacy, std::string_view trusted_comment) const {
  const auto file = dir_.write("release.bin", bytes);
  // With the old signature gone, the text read below can only come from this run.
  std::filesystem::remove(dir_ / "release.minisig");
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", (dir_ / "release.minisig").string(), "-t", std::string(trusted_comment)};
  if (legacy) argv.push_back("-l");
  if (!run_tool(argv)) return {};
  return base64(dir_.read("release.minisig"));
}

std::string base64(std::string_view bytes) {
  // The length macro includes the NUL: 3 bytes need 5 here and leave 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded bytes never outnumber the characters. With no ignore set, even a line break makes
  // decoding fail.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

}  // namespace pm::test
