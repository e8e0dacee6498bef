// A rescan of an unchanged tree should cost little more than listing it.
// The passes that read every row of a job (Takeout links, best dates,
// per-source recounts, the ledger pass, the summary) depend on nothing but
// the job database's rows, and run again on rows they have already seen
// they write nothing and report the same summary. So after a complete scan
// the scan job records the database's change stamp with the summary it
// reported; a later scan that finds the same stamp skips those passes and
// reports the recorded summary.
//
// The stamp: a counter that triggers bump on every update and delete of
// files, ledger, sidecars, sources, library copies and enrichment records
// (and on inserts of the last two), and the greatest id of the first four,
// which grows with every row added. Any writer, in any process, changes it.
// Thread safety: the caller's connection only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"
#include "core/scan/summary.hpp"

namespace pm::scan {

// Setting holding the stamp and the summary recorded with it.
inline constexpr std::string_view kSettingSettledScan = "scan_settled";

// The database's change stamp now, as text.
[[nodiscard]] Result<std::string> change_stamp(db::JobDatabase& db);

// The summary recorded for the job when the stamp is unchanged since, with
// `complete` false; nothing when the stamp moved, nothing was recorded or
// the record cannot be read.
[[nodiscard]] Result<std::optional<ScanSummary>> settled_summary(db::JobDatabase& db, std::int64_t job_id);

// Records the stamp now with `summary` (after its passes ran to the end).
[[nodiscard]] Result<void> record_settled_scan(db::JobDatabase& db, std::int64_t job_id, const ScanSummary& summary);

// The JSON of `serialize_scan_summary` read back; fails on a missing or
// mistyped field.
[[nodiscard]] Result<ScanSummary> parse_scan_summary(const Json& json);

}  // namespace pm::scan
