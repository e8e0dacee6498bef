// The build's records of what it placed in the library: one library_files
// row per copied source file, the extras beside a copy (a saved JPEG head)
// and what enrichment did (metadata_enriched), the ledger row of a source
// that failed to read, and the error lines of the copy phase. Also the
// questions the build asks of these records: what is left to copy, what
// waits for the recovery folder, how many copies there are.
//
// Every error line has one form: the source's display path ("zip!member"
// for an archive member), ": ", and the message. A file with an error line
// has no row and is planned again on the next start.
// Thread safety: the build thread only, with its own connection; results
// from writer threads are handed here one at a time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/hash/stream.hpp"

namespace pm::library {

// One file still to copy, as load_copy_plan lists it.
struct CopyPlanRow {
  std::int64_t id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;   // in the source; a zip member's archive
  std::string zip_entry;  // empty for a plain file
  std::optional<std::string> blake3;
  std::int64_t size = 0;
  // The date that names the copy: the asset primary's effective date, else
  // its best date, else the file's own effective date, else its best date.
  std::optional<std::string> date;
  bool healthy = true;  // false when the scan saw it fail to decode or lack its end marker
  std::optional<std::string> light_key;
};

// A saved JPEG head beside an enriched copy.
struct SavedHeadRecord {
  std::string dest_path;
  std::string blake3;
  std::uint64_t size = 0;
};

// What enrichment did to one copy.
struct EnrichmentResult {
  std::string method;               // "exif", "xmp_sidecar" or "none"
  std::vector<std::string> fields;  // in the enrichment's order
  std::string identity;             // "scan_data_identical" or "media_bytes_unchanged"
  std::string library_blake3;
  std::uint64_t library_size = 0;
  std::optional<SavedHeadRecord> head;
};

// What a writer made of one planned copy.
struct Copied {
  std::string source_blake3;  // of the source bytes read; empty when none was obtained
  std::optional<std::uint64_t> size;  // written; none when nothing was written
  std::optional<EnrichmentResult> enrichment;
};
struct SourceUnreadable {
  std::string message;  // a light-keyed source that is itself unreadable
};
struct CopyFailed {
  std::string message;
};
using ItemCopyResult = std::variant<Copied, SourceUnreadable, CopyFailed>;

// One line of the copy phase's report, kept with its row for plan order.
struct ErrorLine {
  std::uint64_t row_index = 0;
  std::string text;
};

// A copy recorded with a library_files row.
struct RecordedCopy {
  std::string blake3;  // of the library copy
  std::uint64_t size = 0;
};

// "{path}: {message}", the path written "{zip}!{member}" for a member.
std::string error_line_text(const std::filesystem::path& source_path, std::string_view zip_entry,
                            std::string_view message);

// Records one copy's result: a CopyFailed (or a Copied without a source
// BLAKE3) as an error line; a SourceUnreadable as the file's unreadable
// ledger row; a Copied as its library_files row, for an enriched copy with
// its saved head's extra row (kept when one exists) and its
// metadata_enriched row in one transaction. A light-keyed file's BLAKE3 is
// stored first. Gives the recorded copy's digest and size, none when the
// result was recorded otherwise, or a database error.
[[nodiscard]] Result<std::optional<RecordedCopy>> copy_into_library(
    db::JobDatabase& conn, std::int64_t job_id, const CopyPlanRow& row, const hashio::ScanIdentity& identity,
    const std::filesystem::path& source_path, std::string_view dest_path, ItemCopyResult&& result,
    std::vector<ErrorLine>& errors, std::uint64_t row_index);

// Every kept file of the job (of a source that still exists) without a
// library copy and not set aside, by source path, rel_path and zip member.
[[nodiscard]] Result<std::vector<CopyPlanRow>> load_copy_plan(db::JobDatabase& conn, std::int64_t job_id);

// Bytes still waiting for the recovery folder per set-aside primary: the
// sizes of its members still kept, or set aside without a library copy;
// ascending by primary id, primaries without such members left out.
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::int64_t>>> set_aside_bytes_by_primary(
    db::JobDatabase& conn, std::int64_t job_id);

// The number of library_files rows of the job.
[[nodiscard]] Result<std::int64_t> count_library_files(db::JobDatabase& conn, std::int64_t job_id);

// Unix seconds now, 0 for a clock before 1970.
std::int64_t unix_now();

}  // namespace pm::library
