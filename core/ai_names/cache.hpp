// The answer cache: one client answer per exact request, so a run over
// events whose sheets did not change asks the client nothing. The key
// covers the prompt's version, the prompt, the answer schema and the
// sheet's bytes; changing any of them gives new keys. One cache serves
// every job.
// Thread safety: each call runs on the caller's own connection.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::ai_names {

inline constexpr int kPromptVersion = 1;

// "pm-ai-names:v<version>" and one NUL byte.
std::string prompt_version_text(int version = kPromptVersion);

// BLAKE3, 64 lower-case hex digits, of the version text, the prompt, NUL,
// the schema, NUL and the sheet.
std::string ai_cache_key_of(std::string_view version_text, std::string_view prompt, std::string_view schema,
                            std::span<const std::uint8_t> sheet);

// The key of the request that sends `sheet` with today's prompt and schema.
std::string ai_cache_key(std::span<const std::uint8_t> sheet);

// The cached answer; none when the key has no row.
[[nodiscard]] Result<std::optional<std::string>> cached_ai_answer(db::JobDatabase& db, std::string_view key);

// Writes or replaces the key's answer.
[[nodiscard]] Result<void> store_ai_answer(db::JobDatabase& db, std::string_view key, std::string_view what);

}  // namespace pm::ai_names
