// The library's manifests: four files in the library folder that prove what
// it holds and where every source file went. `bagit.txt` declares a BagIt
// bag (RFC 8493) whose payload is the library folder itself;
// `manifest-blake3.txt` and `manifest-sha256.txt` list every library file
// with its digest; `manifest.csv` has one record per source file of the job
// with its outcome and its place in the library.
//
// They are written once and never replaced. Before anything is written the
// ledger must be complete and every library file not already proven by this
// library's read-back is read again; any failure writes nothing. Each file
// goes through its ".partial" and is moved into place without replacing, so
// a crash leaves whole manifests and at most a partial one.
//
// Thread safety: runs on the caller's thread with its connection; the only
// lock taken is the roots' write lock around each file's final rename.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/manifest/fingerprint.hpp"
#include "core/scan/summary.hpp"

namespace pm::manifest {

inline constexpr std::string_view kBagitName = "bagit.txt";
inline constexpr std::string_view kBlake3Name = "manifest-blake3.txt";
inline constexpr std::string_view kSha256Name = kSha256ManifestName;
inline constexpr std::string_view kCsvName = "manifest.csv";
// In the order they are written.
inline constexpr std::array<std::string_view, 4> kManifestNames = {kBagitName, kBlake3Name, kSha256Name, kCsvName};

inline constexpr std::string_view kBagitText = "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n";
inline constexpr std::string_view kCsvHeader =
    "source_label,source_path,rel_path,zip_entry,size,mtime,blake3,outcome,reason,library_path,duplicate_of,"
    "library_blake3,restore_head,metadata,sidecar\n";

// Library path to the (BLAKE3 hex, SHA-256 hex) this library's read-back
// already proved; such files are not read again.
using ProvenDigests = std::map<std::string, std::pair<std::string, std::string>>;

// `path` for a digest manifest line: "%" becomes "%25", then CR "%0D", then
// LF "%0A"; every other byte stays.
std::string encode_manifest_path(std::string_view path);

// One CSV record with its line feed. A field is quoted only when it holds a
// comma, a double quote, CR or LF; inside, double quotes are doubled.
std::string csv_line(const std::vector<std::string>& fields);

// The digests of every library file of the job that passed its read-back
// with a SHA-256, and of every verified extra with one.
[[nodiscard]] Result<ProvenDigests> load_proven_digests(db::JobDatabase& db, std::int64_t job_id);

// The bytes of the four files, by kManifestNames order.
struct ManifestTexts {
  std::string bagit, blake3, sha256, csv;
  const std::string& of(std::size_t index) const;
};

// What the manifests of the job would hold now: the ledger must be complete
// ("ledger not complete, manifest not written: {report}"); every payload
// file not in `proven` with the same BLAKE3 is read whole and its BLAKE3
// compared ("{n} library copies failed the read-back: {lines}"); an unsafe
// library path ends it ("unsafe library path {}"). Writes nothing.
[[nodiscard]] Result<ManifestTexts> build_manifests(db::JobDatabase& db, std::int64_t job_id,
                                                    const std::filesystem::path& library_root,
                                                    const ProvenDigests& proven);

// Writes `text` to `target` (manifest.csv) through its partial file, the
// same way as the other three.
[[nodiscard]] Result<void> write_manifest_csv(const WritableRoots& roots, const std::filesystem::path& target,
                                              std::string_view text, io::Sys& sys = io::posix_sys());

// Refuses when any of the four (or its ".partial") is there ("{path} already
// exists; a manifest is never replaced (move the old one aside first)"),
// then builds and writes all four in order. A failure while writing leaves
// the files written before it.
[[nodiscard]] Result<void> write_manifests(db::JobDatabase& db, std::int64_t job_id, const WritableRoots& roots,
                                           const std::filesystem::path& library_root, const ProvenDigests& proven,
                                           io::Sys& sys = io::posix_sys());

// The build's manifest step. None of the four there: leftover partials are
// removed and all four written from the job's proven digests. All four
// there: nothing is written. Some there: when each present one holds
// exactly the bytes the build would write now (a crash between two renames
// left them), only the missing ones are written; otherwise it fails with
// "an incomplete manifest is in the library ({names}); move it aside and
// resume", naming the present ones. Gives the names written.
[[nodiscard]] Result<std::vector<std::string>> complete_manifests(db::JobDatabase& db, std::int64_t job_id,
                                                                  const WritableRoots& roots,
                                                                  const std::filesystem::path& library_root,
                                                                  io::Sys& sys = io::posix_sys());

}  // namespace pm::manifest
