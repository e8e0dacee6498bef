// Reading one command's JSON arguments.
// Every reader looks its key up in the argument object, converts the value to
// the argument's type or fails with the dispatcher's fixed frame
//   invalid args `KEY` for command `NAME`: WHY
// An optional argument may be missing or null (both mean absent); a required
// one may be neither. Integers must be written as JSON integers: 7.0, 7e0 and
// "7" are never integers. A call whose arguments are not an object reads as if
// every key were missing; a call that carried raw bytes fails every read.
// Thread safety: an Args is read by the one task that runs its call.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::app {

// What a transport delivered as the arguments of one call.
struct Payload {
  Json json;                  // the argument object (any JSON value)
  bool raw_bytes = false;     // the call carried bytes instead of JSON
  // JSON Pointers, relative to the argument object, of keys its text gave
  // again within one object (repeated_json_keys): `json` kept the last.
  std::vector<std::string> repeated_keys = {};
};

// The dispatcher's frame around `why`.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);

class Args {
 public:
  // Both must outlive the Args.
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  std::string_view command() const { return command_; }

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<std::int64_t> int64(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(std::string_view key) const;
  [[nodiscard]] Result<std::uint64_t> uint64(std::string_view key) const;
  [[nodiscard]] Result<std::int32_t> int32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::int32_t>> opt_int32(std::string_view key) const;
  [[nodiscard]] Result<std::uint32_t> uint32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint32_t>> opt_uint32(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> text_list(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::int64_t>>> opt_int64_list(std::string_view key) const;
  // One of `words`, compared exactly.
  [[nodiscard]] Result<std::string> word(std::string_view key,
                                         std::initializer_list<std::string_view> words) const;
  // A record argument: `reader` turns the JSON value into T or says why not;
  // its reason goes into the frame. A key the call's text repeats inside
  // the record fails before the reader sees the value that kept the last.
  template <typename T, typename Reader>
  [[nodiscard]] Result<T> record(std::string_view key, Reader reader) const {
    auto v = required(key);
    if (!v) return fail(std::move(v.error()));
    if (auto repeated = repeated_inside(key)) return fail(invalid_args_text(key, command_, *repeated));
    auto r = reader(**v);
    if (!r) return fail(invalid_args_text(key, command_, r.error()));
    return std::move(*r);
  }

  // The value under `key` for a required argument (failing when missing,
  // null or the call carried bytes), or for an optional one (none when
  // missing or null).
  [[nodiscard]] Result<const Json*> required(std::string_view key) const;
  [[nodiscard]] Result<const Json*> optional(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  // Why the value under `key` is refused for a key repeated inside it.
  std::optional<std::string> repeated_inside(std::string_view key) const;

  std::string_view command_;
  const Payload& payload_;
};

// Value conversions shared with record readers (they return only the reason).
[[nodiscard]] Result<std::int64_t> json_to_int64(const Json& v);
[[nodiscard]] Result<std::uint64_t> json_to_uint64(const Json& v);
// Short description of a JSON value for mismatch texts: `string "7"`, `number 7.0`.
std::string describe_json(const Json& v);

}  // namespace pm::app
