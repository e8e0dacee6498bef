/*
 * Finds files of a job that have only a light key but share their size with another keyed file,
 * hashes them in full and stores the BLAKE3. A cheap existence check comes first; then the
 * matching rows are loaded into memory, so no select is open while the same table is updated. Each
 * row is joined to its source's root and goes to the light-key hasher or, without a formatter, to
 * the size-only one. One archive cache serves the whole call. A file that fails to read gets a
 * ledger outcome and the loop goes on, while a database error ends it.
 */
#include "core/scan/same_size.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "core/db/accessors.hpp"
#include "core/scan/entry.hpp"
#include "core/sources/source.hpp"

namespace pm::scan {
namespace {

// Files with either key count towards a shared size, but only those without a BLAKE3 are returned.
// With a hashed file of 10 bytes, a light-only one of 10 and a light-only one of 20, just the
// second comes back. The order puts members of one archive next to each other, which suits the
// archive cache.
constexpr std::string_view kQuery =
    "WITH shared AS (SELECT size FROM files WHERE job_id=?1 AND (blake3 IS NOT NULL OR light_key IS NOT NULL) "
    "GROUP BY size HAVING count(*) > 1) "
    "SELECT id, source_id, rel_path, zip_entry, size, light_key FROM files "
    "WHERE job_id=?1 AND blake3 IS NULL AND light_key IS NOT NULL AND size IN (SELECT size FROM shared) "
    "ORDER BY source_id, rel_path, zip_entry";

// Whether the job has any file that might need hashing: a light key and no
// BLAKE3. Answered from the index by (job, blake3) when it is there, so a
// job whose files are all hashed (every rescan of small files, for one)
// skips the grouping of every size below.
constexpr std::string_view kAnyLightOnly =
    "SELECT EXISTS(SELECT 1 FROM files WHERE job_id=?1 AND blake3 IS NULL AND light_key IS NOT NULL)";

// Without a light-key formatter: the whole item hashed, its length compared
// with the size the scan recorded.
hashio::IoResult<std::string> hash_by_size(const hashio::SourceItem& item, hashio::ZipArchiveCache& cache) {
  // Starts as an error; both branches overwrite it or return early.
  hashio::IoResult<hashio::FileDigests> digests = std::unexpected(hashio::IoError{});
  if (item.zip_entry.empty()) {
    digests = hashio::hash_file(item.path, false, false);
  } else {
    auto archive = hashio::cached_zip_archive(cache, item.path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto stream = (*archive)->open_member(item.zip_entry);
    if (!stream) return std::unexpected(hashio::IoError{hashio::ErrorKind::invalid_data, stream.error(), true});
    hashio::MemberReader reader(std::move(*stream));
    digests = hashio::hash_stream(reader, nullptr, false);
  }
  if (!digests) return std::unexpected(std::move(digests.error()));
  // Compares the bytes actually hashed with the recorded size: 4000 read against 4096 recorded is
  // an error, and no hash is stored.
  if (digests->bytes != item.size)
    return std::unexpected(hashio::IoError{hashio::ErrorKind::invalid_data,
                                           "the source changed since the scan (its size, start or end differ); "
                                           "scan again",
                                           true});
  return std::move(digests->blake3);
}

}  // namespace

// The column numbers follow the select list of kQuery, so the two must change together. The first
// column that fails to read ends the call with its error.
Result<SameSizeRow> read_same_size_row(const db::Statement& row) {
  SameSizeRow r;
  auto id = row.strict_int64(0);
  if (!id) return fail(std::move(id.error()));
  auto source = row.strict_int64(1);
  if (!source) return fail(std::move(source.error()));
  auto rel = row.strict_text(2);
  if (!rel) return fail(std::move(rel.error()));
  auto entry = row.strict_text(3);
  if (!entry) return fail(std::move(entry.error()));
  auto size = row.strict_int64(4);
  if (!size) return fail(std::move(size.error()));
  auto key = row.strict_text(5);
  if (!key) return fail(std::move(key.error()));
  r.id = *id;
  r.source_id = *source;
  r.rel_path = std::move(*rel);
  r.zip_entry = std::move(*entry);
  // A negative size becomes 0 before the cast, which would otherwise turn -1 into
  // 18446744073709551615.
  r.size = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
  r.light_key = std::move(*key);
  return r;
}

Result<std::uint64_t> hash_same_size_files(db::JobDatabase& db, std::int64_t job_id, const CancelFlag& cancel,
                                           hashio::LightKeyFormatter light_key) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  std::unordered_map<std::int64_t, std::string> roots;
  for (const auto& s : *sources) roots[s.id] = s.path.native();

  {
    auto any = db.prepare(kAnyLightOnly);
    if (!any) return fail(std::move(any.error()));
    any->bind(1, job_id);
    auto found = any->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!found) return fail(std::move(found.error()));
    if (!*found || **found == 0) return 0;
  }
  std::vector<SameSizeRow> rows;
  {
    auto st = db.prepare(kQuery);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
      auto row = read_same_size_row(r);
      if (!row) return fail(std::move(row.error()));
      rows.push_back(std::move(*row));
      return {};
    });
    if (!read) return fail(std::move(read.error()));
  }

  std::uint64_t hashed = 0;
  hashio::ZipArchiveCache cache;
  for (const auto& row : rows) {
    // Tested between files, so a hash already under way is finished and stored.
    if (cancel.cancelled()) break;
    auto root = roots.find(row.source_id);
    // A source missing from the map is treated like one with an empty root, not as an error.
    const std::string path = root == roots.end() || root->second.empty() ? join_source_path("", row.rel_path)
                                                                         : join_source_path(root->second, row.rel_path);
    hashio::SourceItem item{hashio::ScanIdentity::light(row.light_key), path, row.zip_entry, row.size};
    auto blake3 = light_key ? hashio::hash_source_item(item, cache, light_key) : hash_by_size(item, cache);
    if (blake3) {
      if (auto r = db::record_file_blake3(db, row.id, *blake3); !r) return fail(std::move(r.error()));
      ++hashed;
    } else {
      // The row keeps its light key and its empty BLAKE3 and is not counted, so a later call picks
      // it up again while its size is still shared.
      auto r = db::record_outcome(db, job_id, row.id, db::LedgerOutcome::unreadable,
                                  fmt::format("read failed: {}", blake3.error().text), std::nullopt, std::nullopt);
      if (!r) return fail(std::move(r.error()));
    }
  }
  return hashed;
}

}  // namespace pm::scan
