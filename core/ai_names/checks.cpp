/*
 * Turns an answer from the AI client into text fit for a folder name, or refuses it with a reason.
 * The checks run in a fixed order: JSON shape, length, forbidden characters, path and file name
 * forms, then the need for a letter. Only text that passes them is compared with the occasion
 * list, and what matches no occasion is split into words, counted and joined again. Later checks
 * lean on earlier ones, so their order matters.
 */
#include "core/ai_names/checks.hpp"

#include <unicode/uchar.h>

#include <vector>

#include "core/base/text.hpp"

namespace pm::ai_names {

// The length is part of the type, so adding an entry means changing the count here and in the
// header. An entry must itself pass the checks that run before the match, or it can never be
// returned.
const std::array<std::string_view, 62> kAiOccasions = {
    "Birthday",       "Wedding",          "Anniversary",     "Engagement",
    "Baby shower",    "Baby's first days", "Christening",    "Graduation",
    "First day of school", "School play", "School trip",     "Sports day",
    "Christmas",      "New Year",         "Easter",          "Halloween",
    "Thanksgiving",   "Ramadan",          "Eid",             "Hanukkah",
    "Diwali",         "Valentine's Day",  "Mother's Day",    "Father's Day",
    "Family dinner",  "Family gathering", "Visiting family", "Reunion",
    "Party",          "Barbecue",         "Picnic",          "Beach day",
    "Pool day",       "Boat trip",        "Fishing",         "Hiking",
    "Camping",        "Road trip",        "City trip",       "Sightseeing",
    "Ski trip",       "Snow day",         "Museum",          "Zoo",
    "Aquarium",       "Theme park",       "Playground",      "Park",
    "Garden",         "Farm visit",       "Concert",         "Festival",
    "Fireworks",      "Carnival",         "Football match",  "Sports",
    "Restaurant",     "Cooking",          "Pets",            "Moving house",
    "At home",        "Everyday moments"};

namespace {

AiResult<std::string> refuse(std::string_view reason) {
  return ai_error(AiErrorCode::invalid_output, std::string(reason));
}

AiResult<std::string> refuse_what(std::string_view reason) {
  return ai_error(AiErrorCode::invalid_output, "rejected \"what\": " + std::string(reason));
}

// Lengths are judged on code points, not bytes: "é" takes two bytes in UTF-8 but counts once. The
// loop ends because each decode moves pos forward.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(text::next_code_point(utf8, pos));
  return out;
}

// The slash separates folders; the others are reserved in Windows file names.
bool is_path_char(char32_t c) {
  switch (c) {
    case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_letter(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // U+00AA is the first alphabetic character beyond ASCII, so anything lower skips the ICU lookup.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// An extension-like tail: after the last dot, 1 to 5 ASCII letters or digits.
bool looks_like_file_name(std::string_view s) {
  // "IMG.jpg" and "Trip no.5" count as file names. "St. Anna" does not, as its tail " Anna" holds
  // a blank, nor does "Party.", whose tail is empty.
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto tail = s.substr(dot + 1);
  if (tail.empty() || tail.size() > 5) return false;
  for (char c : tail)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Runs of characters between white space.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(s, pos);
    if (text::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next word.
      current.clear();
    } else {
      // Copies the character's original bytes, so multi-byte characters stay whole.
      current.append(s.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

AiResult<std::string> validate_ai_answer(const Json& answer) {
  if (!answer.is_object()) return refuse("not a JSON object");
  // Exactly one key is allowed, so a valid "what" beside any other key is still refused.
  if (answer.size() != 1) return refuse("unexpected keys");
  const auto it = answer.find("what");
  if (it == answer.end() || !it->is_string()) return refuse("missing \"what\" string");

  const std::string& raw = it->get_ref<const std::string&>();
  const std::string_view s = text::trim_white_space(raw);
  const auto cps = code_points(s);
  // Refusing empty text here is what makes the s.front() calls below valid.
  if (cps.empty() || cps.size() > kAiAnswerMaxChars) return refuse_what("empty or too long");
  // Format characters count as controls: a right-to-left override or a
  // zero-width space would make the folder read as another name.
  for (char32_t c : cps)
    if (text::is_control_or_format(c) || is_path_char(c)) return refuse_what("control or path characters");
  if (s.find("..") != std::string_view::npos || s.front() == '-' || s.front() == '.' ||
      s.front() == '~')
    return refuse_what("path-like");
  if (looks_like_file_name(s)) return refuse_what("looks like a file name");
  bool letter = false;
  for (char32_t c : cps) letter = letter || is_letter(c);
  // An answer of digits and punctuation alone, such as "2024", ends here.
  if (!letter) return refuse_what("no letters");

  // The occasion is matched on the trimmed text before blanks are collapsed.
  for (std::string_view occasion : kAiOccasions)
    if (equals_ignoring_ascii_case(s, occasion)) return std::string(occasion);

  // "beach day" has already returned as "Beach day". With two blanks between the words it matches
  // no occasion and comes out as "beach day", in its own case.
  const auto words = words_of(s);
  if (words.size() > kAiWordLimit) return refuse_what("more than 4 words");
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return joined;
}

}  // namespace pm::ai_names
