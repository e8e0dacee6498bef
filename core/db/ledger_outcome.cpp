/*
 * Turns a word stored in the ledger back into its outcome, by its position in kLedgerOutcomeTexts.
 */
#include "core/db/ledger_outcome.hpp"

namespace pm::db {

std::optional<LedgerOutcome> parse_ledger_outcome(std::string_view text) {
  for (std::size_t i = 0; i < kLedgerOutcomeTexts.size(); ++i)
    if (kLedgerOutcomeTexts[i] == text) return static_cast<LedgerOutcome>(i);
  return std::nullopt;
}

}  // namespace pm::db
