// The ledger pass: after a complete scan, the core's duplicate accounting
// gives every file with a content id its first outcome.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::scan {

// Gives every file with a content id (BLAKE3, else "u" and its light key)
// its first outcome: the first of each content group by source path,
// rel_path and zip entry is kept, the others duplicate_of it. Rows that
// already hold the same decision are not written; files with any other
// outcome take no part. One transaction.
[[nodiscard]] Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id);

// The same pass with the hash that parts the candidates into those whose
// content id no other has and those read again to be compared exactly.
// Any hash gives the same ledger, a poor one only more exact work; the one
// above is `content_hash`.
using ContentHash = std::uint64_t (*)(std::string_view cid);
std::uint64_t content_hash(std::string_view cid);
[[nodiscard]] Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id, ContentHash hash);

}  // namespace pm::scan
