/*
 * Wraps the JSON library for writing, parsing and checking text. Parsing turns the library's
 * exceptions into failed results. Repeated keys are found by an event reader that keeps a stack of
 * open containers, since a parsed value no longer shows them. The nesting check scans characters
 * itself and builds no value, so it can run ahead of the parser.
 */
#include "core/base/json.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace pm {
namespace {

// Follows the text event by event, keeping for each open object the keys
// seen so far and for each open container its own pointer.
class RepeatedKeys {
 public:
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
    Frame& top = stack_.back();
    // A key given three times is reported twice, as each insert after the first fails.
    if (!top.keys.insert(k).second) found_.push_back(top.path + "/" + json_pointer_token(k));
    top.key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  std::vector<std::string> take() { return std::move(found_); }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // of the next element, in an array
    std::string key;        // the last key read, in an object
    std::string path;
    std::unordered_set<std::string> keys;
  };

  // Called once per finished element, so the index names the element about to be read. In
  // [1,{"a":1,"a":2}] the number moves it to 1, the object opens with path "/1", and the repeat is
  // reported as "/1/a".
  bool value() {
    if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
    return true;
  }
  bool open(bool array) {
    Frame f;
    f.array = array;
    if (!stack_.empty()) {
      const Frame& top = stack_.back();
      f.path = top.path + "/" + (top.array ? std::to_string(top.index) : json_pointer_token(top.key));
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    // Popped first, so that value() counts the closed container as an element of its parent.
    stack_.pop_back();
    return value();
  }

  std::vector<Frame> stack_;
  std::vector<std::string> found_;
};

}  // namespace

std::string dump_json(const Json& value) {
  // The -1 selects output without line breaks or indentation, and false leaves non-ASCII
  // characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_real(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[32];  // the longest shortest form is 24 characters
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) {
    // The fraction must go before an exponent: "1e+20" becomes "1.0e+20", while "4" becomes "4.0"
    // at its end.
    const std::size_t e = out.find('e');
    out.insert(e == std::string::npos ? out.size() : e, ".0");
  }
  return out;
}

// One pass over the source means an added "~" is not escaped again: "a/b~" gives "a~1b~0".
std::string json_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::vector<std::string> repeated_json_keys(std::string_view text, std::string_view under) {
  RepeatedKeys reader;
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception&) {
    // What was found before the fault stands.
  }
  std::vector<std::string> kept;
  // The slash test keeps whole tokens apart: under "/a", "/a/x" is kept as "/x", but "/ab/x" and
  // "/a" itself are dropped.
  for (auto& p : reader.take())
    if (under.empty() || (p.size() > under.size() && p.starts_with(under) && p[under.size()] == '/'))
      kept.push_back(p.substr(under.size()));
  return kept;
}

// Counts open brackets and stops at the first one past the limit: with limit 2, "[[1]]" passes and
// "[[[" fails at its third character. It does not check that the text is valid JSON or that
// bracket kinds match.
bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and expose
      // brackets inside it to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pm
