// The outcome of one source file, as the ledger stores it: the one outcome
// type of the scan, the store and the ledger pass. The words are persisted
// in the `ledger` table, so they never change; a new outcome gets a new word.
// Thread safety: pure functions.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pm::db {

enum class LedgerOutcome : std::uint8_t {
  kept = 0,
  duplicate_of = 1,
  merged_into = 2,
  set_aside = 3,
  unreadable = 4,
  skipped_non_media = 5,
  skipped = 6,
};

inline constexpr std::array<std::string_view, 7> kLedgerOutcomeTexts = {
    "kept", "duplicate_of", "merged_into", "set_aside", "unreadable", "skipped_non_media", "skipped",
};

// The stored word: "kept", "duplicate_of", ...
constexpr std::string_view ledger_outcome_text(LedgerOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  return i < kLedgerOutcomeTexts.size() ? kLedgerOutcomeTexts[i] : std::string_view("skipped");
}
// Exact, case-sensitive inverse of ledger_outcome_text; none for any other.
std::optional<LedgerOutcome> parse_ledger_outcome(std::string_view text);

}  // namespace pm::db
