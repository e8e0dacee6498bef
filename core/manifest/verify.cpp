/*
 * Checks a library against its own manifests: the expected digests are gathered in one map keyed
 * by path, then each listed file is hashed and counted as ok, missing, mismatched or unreadable.
 * The CSV is used only when neither digest manifest is there as a regular file. Trouble with one
 * listed file goes into the outcome and the walk continues, whereas a manifest that cannot be read
 * or parsed fails the whole call. Storing a run and asking whether a job's files are all verified
 * are separate steps on the job database.
 */
#include "core/manifest/verify.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/core.h>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/hash/stream.hpp"
#include "core/library/paths.hpp"
#include "core/library/records.hpp"
#include "core/manifest/read.hpp"
#include "core/manifest/write.hpp"

namespace pm::manifest {
namespace {

namespace fs = std::filesystem;

// By the byte order of the path (std::string compares bytes as unsigned).
using Expected = std::map<std::string, ManifestDigests>;

// The order here is fixed by the Column values and by kRequired, which index this array; a name
// put in the middle shifts those after it.
constexpr std::array<std::string_view, 15> kColumns = {
    "source_label", "source_path", "rel_path",     "zip_entry", "size",     "mtime",   "blake3", "outcome",
    "reason",       "library_path", "duplicate_of", "library_blake3", "restore_head", "metadata", "sidecar"};
// Positions in kColumns, not in the file: the header may list its columns in another order, and
// CsvRow translates.
enum Column : std::size_t {
  kRelPath = 2,
  kZipEntry = 3,
  kSize = 4,
  kMtime = 5,
  kBlake3 = 6,
  kOutcome = 7,
  kLibraryPath = 9,
  kLibraryBlake3 = 11,
};
// The 0 is source_label. Size, mtime and library_blake3 may be absent, and then read as empty.
constexpr std::array<std::size_t, 6> kRequired = {0, kRelPath, kZipEntry, kBlake3, kOutcome, kLibraryPath};

// Follows links, so a manifest that is a link to a regular file counts as present.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A record with the header's column positions.
struct CsvRow {
  // Both members are borrowed, so a row must not outlive the record and the positions it was made
  // from.
  const std::vector<std::string>& fields;
  const std::array<std::optional<std::size_t>, 15>& positions;
  std::string text(std::size_t column) const {
    const auto& at = positions[column];
    // A column missing from the header and a record too short to reach it both give an empty
    // string.
    return at && *at < fields.size() ? fields[*at] : std::string();
  }
};

// Empty text counts as 0. "+12" gives 12 and "-12" gives -12, while "-", "12x" and numbers beyond
// 64 bits fail with the line and the text.
Result<std::int64_t> csv_int_field(const CsvRow& row, const fs::path& path, std::uint64_t line,
                                   std::size_t column) {
  const std::string t = row.text(column);
  if (t.empty()) return 0;
  // An optional sign, then digits only: from_chars alone would take neither
  // a "+" nor stop at trailing garbage the way this format wants.
  std::string_view body = t;
  const bool negative = body.starts_with('-');
  if (negative || body.starts_with('+')) body.remove_prefix(1);
  std::int64_t value = 0;
  bool good = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
  if (good) {
    // The minus sign stays in for from_chars, so the lowest 64-bit value parses too; negating its
    // digits afterwards would overflow.
    const std::string_view number = negative ? std::string_view(t) : body;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    good = ec == std::errc() && ptr == number.data() + number.size();
  }
  if (!good) return fail(fmt::format("{} line {}: bad number '{}'", display_path(path.native()), line, t));
  return value;
}

Result<void> expect_from_digest_manifests(const fs::path& root, bool blake3, bool sha256, Expected& expected,
                                          std::string& manifest) {
  if (blake3) {
    auto lines = read_bagit_manifest(root / kBlake3Name);
    if (!lines) return fail(lines.error());
    // Entries are merged by path: a file named in both manifests gets both digests, one named in a
    // single manifest is checked against that digest alone. When a manifest repeats a path, its
    // last line wins.
    for (auto& l : *lines) expected[std::move(l.path)].blake3 = std::move(l.digest);
    manifest = kBlake3Name;
  }
  if (sha256) {
    auto lines = read_bagit_manifest(root / kSha256Name);
    if (!lines) return fail(lines.error());
    for (auto& l : *lines) expected[std::move(l.path)].sha256 = std::move(l.digest);
    manifest = manifest.empty() ? std::string(kSha256Name) : fmt::format("{} + {}", manifest, kSha256Name);
  }
  return {};
}

Result<void> expect_from_csv(const fs::path& root, Expected& expected) {
  const fs::path path = root / kCsvName;
  auto reader = LineReader::open(path);
  if (!reader) return fail(reader.error());
  auto header = read_csv_record(*reader);
  if (!header) return fail(header.error());
  if (!*header) return fail(fmt::format("{} is empty", display_path(path.native())));
  std::array<std::optional<std::size_t>, 15> positions;
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    for (std::size_t i = 0; i < (*header)->size(); ++i) {
      if ((**header)[i] == kColumns[c]) {
        positions[c] = i;
        // The first of several equally named header columns is used.
        break;
      }
    }
  }
  for (const std::size_t c : kRequired) {
    if (!positions[c]) return fail(fmt::format("{} has no '{}' column", display_path(path.native()), kColumns[c]));
  }
  // Collected apart so that `expected` stays untouched when a later record turns out to be
  // malformed.
  std::vector<std::pair<std::string, std::string>> listed;
  // Counts records with the header as 1, so a quoted field spanning several lines still adds one.
  for (std::uint64_t number = 2;; ++number) {
    auto record = read_csv_record(*reader);
    if (!record) return fail(record.error());
    if (!*record) break;
    const auto& fields = **record;
    // A blank line parses as a single empty field.
    if (fields.size() == 1 && fields[0].empty()) continue;
    const CsvRow row{fields, positions};
    // The values are not kept; parsing them only serves to refuse a file with a malformed size or
    // mtime.
    for (const std::size_t c : {kSize, kMtime}) {
      if (auto n = csv_int_field(row, path, number, c); !n) return fail(n.error());
    }
    std::string library_path = row.text(kLibraryPath), blake3 = row.text(kBlake3);
    if (library_path.empty() || blake3.empty()) continue;
    std::string enriched = row.text(kLibraryBlake3);
    // A filled library_blake3 takes precedence over blake3, which serves when that column is
    // absent or empty.
    listed.emplace_back(std::move(library_path), lower_ascii(enriched.empty() ? std::move(blake3) : std::move(enriched)));
  }
  for (auto& [p, digest] : listed) expected[std::move(p)].blake3 = std::move(digest);
  return {};
}

}  // namespace

Result<VerifyOutcome> verify_library(const fs::path& library_root) {
  VerifyOutcome out;
  Expected expected;
  const bool blake3 = is_file(library_root / kBlake3Name);
  const bool sha256 = is_file(library_root / kSha256Name);
  if (blake3 || sha256) {
    if (auto r = expect_from_digest_manifests(library_root, blake3, sha256, expected, out.manifest); !r)
      return fail(r.error());
  } else {
    if (auto r = expect_from_csv(library_root, expected); !r) return fail(r.error());
    out.manifest = kCsvName;
  }
  // Counts distinct paths, so a path listed twice adds one.
  out.listed = expected.size();
  for (const auto& [dest, want] : expected) {
    const auto path = library::join_library_path(library_root, dest);
    // A path that cannot be joined is reported without a look at the disk.
    if (!path) {
      out.unreadable.emplace_back(dest, "unsafe path in manifest");
      continue;
    }
    struct stat st {};
    // lstat, so that a link is reported instead of followed. Only ENOENT means missing; after
    // another error the hashing below is still tried and its result decides.
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) {
        out.missing.push_back(dest);
        continue;
      }
    } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      out.unreadable.emplace_back(dest, "not a regular file");
      continue;
    }
    // SHA-256 is computed only where a manifest gave one to compare with.
    auto read = hashio::hash_file(*path, /*unbuffered=*/true, /*with_sha256=*/want.sha256.has_value());
    if (!read) {
      out.unreadable.emplace_back(dest, std::move(read.error().text));
      continue;
    }
    std::string notes;
    // Plain string comparison is enough because both ways of filling the map lower-case the
    // expected digests.
    if (want.blake3 && *want.blake3 != read->blake3)
      notes = fmt::format("BLAKE3 {} != {}", read->blake3, *want.blake3);
    if (want.sha256 && read->sha256 && *want.sha256 != *read->sha256) {
      if (!notes.empty()) notes += ", ";
      notes += fmt::format("SHA-256 {} != {}", *read->sha256, *want.sha256);
    }
    if (!notes.empty()) {
      // Both digests may differ, yet the file is entered once with the notes joined.
      out.mismatched.emplace_back(dest, std::move(notes));
      continue;
    }
    ++out.ok;
    // Only files that passed add to the byte total.
    out.bytes += read->bytes;
  }
  return out;
}

Result<VerifyRun> record_verify_run(db::JobDatabase& db, std::int64_t job_id, const fs::path& library_root,
                                    const VerifyOutcome& outcome) {
  // Must come before the prepare, which would fail if the table did not exist.
  if (auto made = ensure_verify_runs_table(db); !made) return fail(made.error());
  VerifyRun run;
  run.library = text::lossy_utf8(library_root.native());
  run.at = library::unix_now();
  run.manifest = outcome.manifest;
  run.listed = static_cast<std::int64_t>(outcome.listed);
  run.ok = static_cast<std::int64_t>(outcome.ok);
  run.bytes = static_cast<std::int64_t>(outcome.bytes);
  run.missing = static_cast<std::int64_t>(outcome.missing.size());
  run.mismatched = static_cast<std::int64_t>(outcome.mismatched.size());
  run.unreadable = static_cast<std::int64_t>(outcome.unreadable.size());
  auto st = db.prepare(
      "INSERT INTO verify_runs(job_id, library, at, manifest, listed, ok, bytes, missing, mismatched, unreadable) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  if (!st) return fail(st.error());
  st->bind(1, job_id)
      .bind_text(2, run.library)
      .bind(3, run.at)
      .bind_text(4, run.manifest)
      .bind(5, run.listed)
      .bind(6, run.ok)
      .bind(7, run.bytes)
      .bind(8, run.missing)
      .bind(9, run.mismatched)
      .bind(10, run.unreadable);
  if (auto r = st->run(); !r) return fail(r.error());
  // Read straight after the insert, since another insert on this connection would change it.
  run.id = db.last_insert_rowid();
  return run;
}

Result<bool> verify_counts(db::JobDatabase& db, std::int64_t job_id) {
  // The left join keeps files without a verification row, and their null `ok` falls to the ELSE
  // and counts as not verified. With three files, two having ok=1 and one no row, the counts are 3
  // and 1, so the answer is false. A job without library files gives 0 and 0, which is false as
  // well.
  auto st = db.prepare(
      "SELECT count(*), coalesce(sum(CASE WHEN v.ok=1 THEN 0 ELSE 1 END),0) FROM library_files lf "
      "LEFT JOIN library_verified v ON v.file_id=lf.file_id WHERE lf.job_id=?1");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  auto row = st->query_one([](db::Statement& s) { return std::pair{s.int64(0), s.int64(1)}; });
  if (!row) return fail(row.error());
  return row->has_value() && (*row)->first > 0 && (*row)->second == 0;
}

}  // namespace pm::manifest
