// Release files signed the way a release is: by Debian's minisign, with a key
// pair made for the test in its own temporary folder.
#pragma once
#include <string>
#include <string_view>

#include "tests/support/temp.hpp"

namespace pm::test {

class ReleaseKey {
 public:
  // Makes a fresh key pair (no password); check ok() before use.
  ReleaseKey();
  bool ok() const { return ok_; }
  // Base64 of the .pub text, the form the update settings carry.
  std::string public_base64() const;
  // Base64 of the .minisig text for `bytes`: the default (prehashed) form,
  // or with `legacy` minisign's -l form. Empty when minisign failed.
  std::string sign(std::string_view bytes, bool legacy, std::string_view trusted_comment = "release") const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Standard base64 of `bytes`.
std::string base64(std::string_view bytes);
// The text `base64_text` stands for ("" when it is not base64).
std::string unbase64(std::string_view base64_text);

}  // namespace pm::test
