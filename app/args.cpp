/*
 * Turns the JSON arguments of one command into C++ values. A typed reader such as int32() hands a
 * converter to read_required or read_optional, which fetch the value through required() or
 * optional(), run the converter and put its reason into the frame that names key and command.
 * Converters therefore return a bare reason, while errors from required() are framed already and
 * pass through unchanged. The payload is borrowed throughout, and the pointers handed out point
 * into it.
 */
#include "app/args.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/base/text.hpp"

namespace pm::app {
namespace {

// Counted in bytes, not characters: the longest string an error text quotes in full.
constexpr std::size_t kShownChars = 48;

// Converts one JSON value or says why not (the reason only, no frame).
template <typename T>
using Conv = Result<T> (*)(const Json&);

std::string expected_found(std::string_view expected, const Json& v) {
  return fmt::format("expected {}, found {}", expected, describe_json(v));
}

Result<std::string> conv_text(const Json& v) {
  if (!v.is_string()) return fail(expected_found("a string", v));
  return v.get<std::string>();
}

Result<bool> conv_bool(const Json& v) {
  if (!v.is_boolean()) return fail(expected_found("a boolean", v));
  return v.get<bool>();
}

Result<std::int32_t> conv_int32(const Json& v) {
  auto x = json_to_int64(v);
  if (!x) return fail(fmt::format("{} (a signed 32-bit integer)", x.error()));
  // The value is still 64 bits wide here, so 2147483648 is refused with its own digits in the text
  // instead of wrapping to -2147483648 in the cast.
  if (*x < std::numeric_limits<std::int32_t>::min() || *x > std::numeric_limits<std::int32_t>::max())
    return fail(fmt::format("integer {} does not fit a signed 32-bit integer", *x));
  return static_cast<std::int32_t>(*x);
}

// Negative values already fail in json_to_uint64, which leaves only the upper bound to test. For
// -1 the reason reads "integer -1 is negative, expected an unsigned integer (an unsigned 32-bit
// integer)".
Result<std::uint32_t> conv_uint32(const Json& v) {
  auto x = json_to_uint64(v);
  if (!x) return fail(fmt::format("{} (an unsigned 32-bit integer)", x.error()));
  if (*x > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("integer {} does not fit an unsigned 32-bit integer", *x));
  return static_cast<std::uint32_t>(*x);
}

// Stops at the first element that does not convert, so a partial list never gets out; an empty
// array gives an empty list. Positions count from 0: ["a", true] read as strings fails with
// "element 1 of the list: expected a string, found boolean true".
template <typename T>
Result<std::vector<T>> conv_list(const Json& v, Conv<T> elem, std::string_view what) {
  if (!v.is_array()) return fail(expected_found(what, v));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto e = elem(v[i]);
    if (!e) return fail(fmt::format("element {} of the list: {}", i, e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<std::string>> conv_text_list(const Json& v) {
  return conv_list<std::string>(v, conv_text, "a list of strings");
}

Result<std::vector<std::int64_t>> conv_int64_list(const Json& v) {
  return conv_list<std::int64_t>(v, json_to_int64, "a list of integers");
}

std::string words_text(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", w);
  }
  return out;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean {}", v.get<bool>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() <= kShownChars) return fmt::format("string {}", dump_json(v));
      // The cut falls on a character boundary, because half of a multi-byte character would not be
      // valid UTF-8 to dump. The ellipsis stands after the closing quote, so it cannot be mistaken
      // for part of the value.
      return fmt::format("string {}…", dump_json(Json(s.substr(0, text::floor_char_boundary(s, kShownChars)))));
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer {}", dump_json(v));
    case Json::value_t::number_float: return fmt::format("number {}", dump_json(v));
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

Result<std::int64_t> json_to_int64(const Json& v) {
  // is_number_integer() is true for unsigned values as well, so they are excluded here and get the
  // range check below. Without it 9223372036854775808 would come out as a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("integer {} does not fit a signed 64-bit integer", u));
    return static_cast<std::int64_t>(u);
  }
  return fail(expected_found("an integer", v));
}

Result<std::uint64_t> json_to_uint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Only signed values get this far. A Json built from a signed C++ integer is stored as signed
  // even when it is positive, so the sign has to be tested rather than assumed.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return fail(fmt::format("integer {} is negative, expected an unsigned integer", i));
    return static_cast<std::uint64_t>(i);
  }
  return fail(expected_found("an unsigned integer", v));
}

// A key whose value is JSON null counts as found; null is returned only when the key is missing or
// the payload is not an object.
const Json* Args::find(std::string_view key) const {
  const Json& obj = payload_.json;
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The prefix ends in a slash, so a match lies strictly below the key: for "item", the pointer
// "/item/name" matches, but "/items/name" and "/item" do not. Nested levels count too, and the
// first match is the one reported.
std::optional<std::string> Args::repeated_inside(std::string_view key) const {
  const std::string prefix = "/" + json_pointer_token(key) + "/";
  for (const auto& pointer : payload_.repeated_keys) {
    if (!pointer.starts_with(prefix)) continue;
    // The repeated key is the pointer's last token, unescaped.
    std::string name;
    const std::string_view token = std::string_view(pointer).substr(pointer.rfind('/') + 1);
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size()) {
        // "~1" stands for "/" and "~0" for "~". Decoding both in one pass matters: "~01" gives
        // "~1", while replacing "~0" first and "~1" afterwards would give "/".
        name += token[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        name += token[i];
      }
    }
    return fmt::format("the key \"{}\" is given twice", name);
  }
  return std::nullopt;
}

// A JSON null is handed back like any other value. The typed readers refuse it in their converter,
// with a reason such as "expected a string, found null".
Result<const Json*> Args::required(std::string_view key) const {
  if (payload_.raw_bytes)
    return fail(invalid_args_text(
        key, command_,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  const Json* v = find(key);
  if (!v)
    return fail(invalid_args_text(key, command_,
                                  fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

Result<const Json*> Args::optional(std::string_view key) const {
  auto v = required(key);
  if (!v) {
    // required() fails for a bytes payload or for a missing key. Only the missing key means
    // absent; a bytes call stays an error even for an optional argument.
    if (payload_.raw_bytes) return v;
    return static_cast<const Json*>(nullptr);
  }
  if ((*v)->is_null()) return static_cast<const Json*>(nullptr);
  return v;
}

namespace {

template <typename T>
Result<T> read_required(const Args& a, std::string_view key, Conv<T> conv) {
  auto v = a.required(key);
  if (!v) return fail(std::move(v.error()));
  auto r = conv(**v);
  if (!r) return fail(invalid_args_text(key, a.command(), r.error()));
  return std::move(*r);
}

template <typename T>
Result<std::optional<T>> read_optional(const Args& a, std::string_view key, Conv<T> conv) {
  auto v = a.optional(key);
  if (!v) return fail(std::move(v.error()));
  // A null pointer is the successful answer for an absent argument and skips the converter. A
  // value that is present but of the wrong type still fails below and is not treated as absent.
  if (!*v) return std::optional<T>();
  auto r = conv(**v);
  if (!r) return fail(invalid_args_text(key, a.command(), r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::string> Args::text(std::string_view key) const { return read_required(*this, key, conv_text); }
Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  return read_optional(*this, key, conv_text);
}
Result<bool> Args::boolean(std::string_view key) const { return read_required(*this, key, conv_bool); }
Result<std::int64_t> Args::int64(std::string_view key) const {
  return read_required(*this, key, json_to_int64);
}
Result<std::optional<std::int64_t>> Args::opt_int64(std::string_view key) const {
  return read_optional(*this, key, json_to_int64);
}
Result<std::uint64_t> Args::uint64(std::string_view key) const {
  return read_required(*this, key, json_to_uint64);
}
Result<std::int32_t> Args::int32(std::string_view key) const { return read_required(*this, key, conv_int32); }
Result<std::optional<std::int32_t>> Args::opt_int32(std::string_view key) const {
  return read_optional(*this, key, conv_int32);
}
Result<std::uint32_t> Args::uint32(std::string_view key) const {
  return read_required(*this, key, conv_uint32);
}
Result<std::optional<std::uint32_t>> Args::opt_uint32(std::string_view key) const {
  return read_optional(*this, key, conv_uint32);
}
Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  return read_required(*this, key, conv_text_list);
}
Result<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
  return read_optional(*this, key, conv_text_list);
}
Result<std::optional<std::vector<std::int64_t>>> Args::opt_int64_list(std::string_view key) const {
  return read_optional(*this, key, conv_int64_list);
}

Result<std::string> Args::word(std::string_view key, std::initializer_list<std::string_view> words) const {
  auto t = text(key);
  if (!t) return t;
  for (auto w : words)
    if (*t == w) return t;
  // The text lists the allowed words in the order given: for "a" and "b" with the argument "A" it
  // ends in: expected one of "a", "b", found string "A".
  return fail(invalid_args_text(
      key, command_, fmt::format("expected one of {}, found {}", words_text(words), describe_json(Json(*t)))));
}

}  // namespace pm::app
