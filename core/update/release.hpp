// The release description an update check fetches: a JSON object with the
// release's "version", optional "notes" and "pub_date", and "platforms",
// which maps a platform key ("linux-x86_64": "linux-" and the machine name)
// to the download "url" and its minisign "signature". The description comes
// from the network, so it is bounded (kMaxReleaseBytes) and every field is
// checked for its type before use.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/update/minisign.hpp"
#include "core/update/version.hpp"

namespace pm::update {

inline constexpr std::size_t kMaxReleaseBytes = 1u << 20;

// What a newer release offers this platform.
struct Offer {
  Version version;
  std::string version_text;  // as the description wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig text
  Json raw;               // the whole description
};

// Reads `body` and judges it against the running version `current`: none
// when the release is not newer; the offer for `platform` when it is. Fails
// (saying why) for a body over kMaxReleaseBytes, one that is not the JSON
// form above, and a newer release without an entry for `platform`.
[[nodiscard]] Result<std::optional<Offer>> judge_release(std::string_view body, const Version& current,
                                                         std::string_view platform);

// The version a release's signature vouches for. The description's
// "version" is unsigned, so whoever answers the endpoint could offer an
// older signed build as newer; the signer therefore writes the version into
// the trusted comment (`minisign -t "version:X"`), which the global signature
// covers. The comment is tab-separated "name:value" fields, as minisign's own
// default comment is, and exactly one of them is "version". Fails, saying
// why, when the comment does not verify under `key`, names no version, names
// more than one, or names one that does not parse.
[[nodiscard]] Result<Version> signed_version(const PublicKey& key, const Signature& sig);

// Whether the release signed by `sig` may replace the running version
// `current`: its signed version must be the version `offered` by the
// description (build tail included) and newer than `current`. Needs no file,
// so it is judged before anything is written.
[[nodiscard]] Result<void> check_signed_release(const PublicKey& key, const Signature& sig, const Version& offered,
                                                const Version& current);

}  // namespace pm::update
