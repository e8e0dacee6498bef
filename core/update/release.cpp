/*
 * Decides in two stages whether a release may replace the running one. judge_release turns the
 * fetched JSON into an Offer when its stated version is newer; check_signed_release then holds
 * that version against the one in the signature's trusted comment. The offer carries its signature
 * as base64 text, so parse_signature has to run between the two.
 */
#include "core/update/release.hpp"

#include <fmt/format.h>

namespace pm::update {
namespace {

// A missing key and a null both give an empty optional, while an empty string counts as present;
// another type is an error.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("the release's \"{}\" is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// `owner` opens the error message, naming the object that lacks the text; null fails like a
// missing key, but an empty string passes.
Result<std::string> required_text(const Json& obj, const char* key, std::string_view owner) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fail(fmt::format("{} has no \"{}\" text", owner, key));
  return it->get<std::string>();
}

}  // namespace

Result<std::optional<Offer>> judge_release(std::string_view body, const Version& current, std::string_view platform) {
  if (body.size() > kMaxReleaseBytes)
    return fail(fmt::format("the release description is larger than {} bytes", kMaxReleaseBytes));
  auto json = parse_json(body);
  if (!json) return fail("the release description is not JSON: " + json.error());
  if (!json->is_object()) return fail("the release description is not a JSON object");
  auto version_text = required_text(*json, "version", "the release");
  if (!version_text) return fail(std::move(version_text.error()));
  auto version = parse_version(*version_text);
  if (!version) return fail("the release's " + version.error());
  auto notes = optional_text(*json, "notes");
  if (!notes) return fail(std::move(notes.error()));
  auto date = optional_text(*json, "pub_date");
  if (!date) return fail(std::move(date.error()));
  const auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object())
    return fail("the release description has no \"platforms\" object");
  // Comes after the shape checks but before the platform lookup: a malformed description fails
  // even when it is old, while a missing platform entry matters only for a newer release.
  if (compare(*version, current) <= 0) return std::optional<Offer>();

  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return fail(fmt::format("the release has no entry for the platform \"{}\"", platform));
  if (!entry->is_object()) return fail(fmt::format("the release's entry for \"{}\" is not an object", platform));
  const std::string owner = fmt::format("the release's entry for \"{}\"", platform);
  auto url = required_text(*entry, "url", owner);
  if (!url) return fail(std::move(url.error()));
  auto signature = required_text(*entry, "signature", owner);
  if (!signature) return fail(std::move(signature.error()));
  // The url and signature are copies, so the JSON that `entry` points into can be moved out last.
  return std::optional<Offer>(Offer{.version = std::move(*version),
                                    .version_text = std::move(*version_text),
                                    .notes = std::move(*notes),
                                    .pub_date = std::move(*date),
                                    .url = std::move(*url),
                                    .signature = std::move(*signature),
                                    .raw = std::move(*json)});
}

// Verifies the comment before reading a field from it. With "timestamp:1", a tab and
// "version:1.2.0", the first field is skipped and the second leaves "1.2.0" to parse.
Result<Version> signed_version(const PublicKey& key, const Signature& sig) {
  if (auto ok = verify_trusted_comment(key, sig); !ok) return fail(std::move(ok.error()));
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  std::string_view rest = sig.trusted_comment;
  for (;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kField)) {
      // A repeat fails even when both fields name the same version, so the result never depends on
      // field order.
      if (found) return fail("the release's signature names more than one version");
      found = field.substr(kField.size());
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!found)
    return fail("the release's signature names no version (its trusted comment has no \"version:\" field)");
  auto version = parse_version(*found);
  if (!version) return fail("the release's signature names an " + version.error());
  return version;
}

Result<void> check_signed_release(const PublicKey& key, const Signature& sig, const Version& offered,
                                  const Version& current) {
  auto signed_as = signed_version(key, sig);
  if (!signed_as) return fail(std::move(signed_as.error()));
  // The build tail is compared separately as well, so versions differing only there are not taken
  // as equal.
  if (compare(*signed_as, offered) != 0 || signed_as->build != offered.build)
    return fail(fmt::format("the release is signed as version {}, not the offered {}", signed_as->text(),
                            offered.text()));
  // judge_release compared the unsigned version; this repeats the test on the signed one. With
  // 2.0.0 running, a signed 1.9.0 offered as 2.1.0 fails the match above, and offered as 1.9.0 it
  // fails here.
  if (compare(*signed_as, current) <= 0)
    return fail(fmt::format("the signed version {} is not newer than the running {}", signed_as->text(),
                            current.text()));
  return {};
}

}  // namespace pm::update
