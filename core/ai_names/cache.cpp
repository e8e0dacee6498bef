/*
 * Hashes a request into a cache key and reads or writes the answer stored under it, through
 * statements the caller's database keeps. The key from ai_cache_key must go unchanged to both the
 * lookup and the store.
 */
#include "core/ai_names/cache.hpp"

#include <fmt/format.h>

#include "core/ai_names/request.hpp"
#include "core/hash/hash.hpp"

namespace pm::ai_names {
namespace {

constexpr std::string_view kLookup = "SELECT what FROM ai_name_cache WHERE hash=?1";
constexpr std::string_view kStore =
    "INSERT OR REPLACE INTO ai_name_cache(hash, what, created_at) VALUES (?1,?2,strftime('%s','now'))";

}  // namespace

std::string prompt_version_text(int version) {
  std::string text = fmt::format("pm-ai-names:v{}", version);
  // The NUL ends the number: without it, version 1 with a prompt starting "2" would hash like
  // version 12.
  text.push_back('\0');
  return text;
}

std::string ai_cache_key_of(std::string_view version_text, std::string_view prompt, std::string_view schema,
                            std::span<const std::uint8_t> sheet) {
  static constexpr char kNul = '\0';
  hash::Blake3 h;
  h.update(version_text);
  h.update(prompt);
  // The separator keeps "ab" + "c" and "a" + "bc" from hashing alike.
  h.update(std::string_view(&kNul, 1));
  h.update(schema);
  h.update(std::string_view(&kNul, 1));
  h.update(sheet);
  return h.hex();
}

std::string ai_cache_key(std::span<const std::uint8_t> sheet) {
  // Built once per process, on the first call.
  static const std::string version = prompt_version_text();
  static const std::string prompt = build_ai_prompt();
  return ai_cache_key_of(version, prompt, ai_answer_schema(), sheet);
}

Result<std::optional<std::string>> cached_ai_answer(db::JobDatabase& db, std::string_view key) {
  auto st = db.cached(kLookup);
  if (!st) return fail(std::move(st.error()));
  st->bind_text(1, key);
  std::optional<std::string> what;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto t = r.strict_text(0);
    if (!t) return fail(std::move(t.error()));
    // An absent row leaves this empty and still succeeds; unreadable text is an error, not a miss.
    if (!what) what = std::move(*t);
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return what;
}

Result<void> store_ai_answer(db::JobDatabase& db, std::string_view key, std::string_view what) {
  auto st = db.cached(kStore);
  if (!st) return fail(std::move(st.error()));
  st->bind_text(1, key).bind_text(2, what);
  return st->run();
}

}  // namespace pm::ai_names
