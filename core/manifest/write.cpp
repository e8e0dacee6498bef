/*
 * Builds the texts of the four manifests in memory from the job's database, reading library copies
 * from disk where no proven digest matches, and then writes them through partial files. The ledger
 * check comes before the texts are built, and the digest lists come before the CSV, so a failed
 * check or read-back ends the work before a manifest is written. write_manifests is for a library
 * with none of the files yet, while complete_manifests also fills the gap a crash left. Filling
 * the gap compares present files byte for byte with fresh texts, so the output has to be the same
 * for the same database state.
 */
#include "core/manifest/write.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/core.h>

#include "core/base/json.hpp"
#include "core/base/paths.hpp"
#include "core/base/safe_name.hpp"
#include "core/fs/write.hpp"
#include "core/hash/stream.hpp"
#include "core/library/paths.hpp"
#include "core/sources/source.hpp"

namespace pm::manifest {
namespace {

namespace fs = std::filesystem;

// One file the digest manifests list. The digest is the one recorded in the database, which serves
// as the expected value for a proven entry or a fresh read.
struct PayloadFile {
  std::string dest_path;
  std::string blake3;
};

// The last four CSV columns of a source file. A default-made one gives four empty fields, which is
// what a file without an enrichment row gets.
struct Enrichment {
  std::string library_blake3, restore_head, metadata, sidecar;
};

// Existence as the file system reports it, a final link not followed.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Appends the suffix to the whole file name; replace_extension would drop the ".txt" or ".csv"
// instead.
fs::path partial_of(const fs::path& path) {
  fs::path p = path;
  p += kPartialSuffix;
  return p;
}

std::string already_exists_text(const fs::path& path) {
  return fmt::format("{} already exists; a manifest is never replaced (move the old one aside first)",
                     display_path(path.native()));
}

// Library files and extras form one list sorted by dest_path. The manifest lines follow this
// order, and the byte comparison in complete_manifests depends on it staying the same between
// builds.
Result<std::vector<PayloadFile>> load_payload(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT dest_path, blake3, size FROM library_files WHERE job_id=?1 UNION ALL "
      "SELECT dest_path, blake3, size FROM library_extras WHERE job_id=?1 ORDER BY 1");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  std::vector<PayloadFile> out;
  auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
    auto dest = s.strict_text(0);
    if (!dest) return fail(dest.error());
    auto b3 = s.strict_text(1);
    if (!b3) return fail(b3.error());
    out.push_back({std::move(*dest), std::move(*b3)});
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// The digests read from a payload file not proven yet, or its failure line.
Result<hashio::FileDigests> read_payload(const fs::path& path) {
  auto fd = hashio::open_for_reading(path);
  if (!fd) return fail(std::move(fd.error().text));
  auto reader = hashio::wrap_file_reader(std::move(*fd));
  auto digests = hashio::hash_stream(reader, nullptr, /*with_sha256=*/true);
  if (!digests) return fail(std::move(digests.error().text));
  // digest_texts dereferences the SHA-256 without a check of its own, so a result without one has
  // to end here.
  if (!digests->sha256) return fail("no SHA-256 computed");
  return std::move(*digests);
}

struct DigestTexts {
  std::string blake3, sha256;
};

// Gives both digest lists in one walk over the payload, so they hold the same paths in the same
// order. A file that can't be read or has the wrong digest adds a failure line and the walk goes
// on, so one error names all such files; a database error or an unsafe path ends it at once.
Result<DigestTexts> digest_texts(db::JobDatabase& db, std::int64_t job_id, const fs::path& root,
                                 const ProvenDigests& proven) {
  auto payload = load_payload(db, job_id);
  if (!payload) return fail(payload.error());
  DigestTexts out;
  std::vector<std::string> failures;
  for (const auto& file : *payload) {
    std::string b3, sha;
    // A proven entry counts only while its BLAKE3 equals the recorded one. If the record has
    // changed since, the entry is passed over and the file is read again.
    if (auto it = proven.find(file.dest_path); it != proven.end() && it->second.first == file.blake3) {
      b3 = it->second.first;
      sha = it->second.second;
    } else {
      const auto path = library::join_library_path(root, file.dest_path);
      if (!path) return fail(fmt::format("unsafe library path {}", file.dest_path));
      auto read = read_payload(*path);
      if (!read) {
        failures.push_back(fmt::format("{}: {}", file.dest_path, read.error()));
        continue;
      }
      // The fresh SHA-256 has no recorded value to compare with; it is accepted because the BLAKE3
      // from the same pass over the bytes matches the record.
      if (read->blake3 != file.blake3) {
        failures.push_back(fmt::format("{}: BLAKE3 {} != recorded {}", file.dest_path, read->blake3, file.blake3));
        continue;
      }
      b3 = std::move(read->blake3);
      sha = std::move(*read->sha256);
    }
    const std::string encoded = encode_manifest_path(file.dest_path);
    // Digest, two spaces, path: the line layout that sha256sum also uses.
    out.blake3 += fmt::format("{}  {}\n", b3, encoded);
    out.sha256 += fmt::format("{}  {}\n", sha, encoded);
  }
  // A single failure discards both lists, so a manifest never lists just the files that passed.
  if (!failures.empty()) {
    std::string lines;
    for (const auto& line : failures) {
      if (!lines.empty()) lines += "; ";
      lines += line;
    }
    return fail(fmt::format("{} library copies failed the read-back: {}", failures.size(), lines));
  }
  return out;
}

// Maps a file id to its place in the library. csv_text looks up a file's own id here, or the
// target's id for a duplicate.
Result<std::map<std::int64_t, std::string>> load_library_copies(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT file_id, dest_path FROM library_files WHERE job_id=?1");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  std::map<std::int64_t, std::string> out;
  auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
    auto dest = s.strict_text(1);
    if (!dest) return fail(dest.error());
    out[s.int64(0)] = std::move(*dest);
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// "method:" and the texts of the JSON array `fields` joined with ","; only
// the method and the colon when `fields` is not an array of texts.
std::string metadata_text(std::string_view method, std::string_view fields) {
  std::string out = fmt::format("{}:", method);
  auto parsed = parse_json(fields);
  if (!parsed || !parsed->is_array()) return out;
  std::string joined;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return out;
    if (!joined.empty()) joined += ',';
    joined += item.get_ref<const std::string&>();
  }
  // Method "m" with fields ["a","b"] gives "m:a,b"; csv_line later quotes that value because of
  // its comma.
  return out + joined;
}

// Rows with method 'none' are left out, so such files look the same in the CSV as files without a
// row. coalesce turns a NULL head_path or sidecar_path into empty text before strict_text reads
// it.
Result<std::map<std::int64_t, Enrichment>> load_enrichment(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT file_id, library_blake3, source_blake3, coalesce(head_path,''), method, fields, "
      "coalesce(sidecar_path,'') FROM metadata_enriched WHERE job_id=?1 AND method<>'none'");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  std::map<std::int64_t, Enrichment> out;
  auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
    std::array<std::string, 6> t;
    for (int i = 0; i < 6; ++i) {
      // Column 0 is the file id, so t[i] holds column i + 1: t[0] is library_blake3 and t[5] is
      // sidecar_path.
      auto v = s.strict_text(i + 1);
      if (!v) return fail(v.error());
      t[static_cast<std::size_t>(i)] = std::move(*v);
    }
    Enrichment e;
    // The library digest is kept only when it differs from the source digest; an empty
    // library_blake3 column on an enriched file means the two are equal.
    if (t[0] != t[1]) e.library_blake3 = t[0];
    e.restore_head = t[2];
    e.metadata = metadata_text(t[3], t[4]);
    e.sidecar = t[5];
    out[s.int64(0)] = std::move(e);
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Loads labels, library copies and enrichment into maps first, then walks the files once and joins
// them by id. The ledger join is an inner one, so a file without a ledger row gets no record; the
// ledger check has to come before this.
Result<std::string> csv_text(db::JobDatabase& db, std::int64_t job_id) {
  auto labels = source_labels(db, job_id);
  if (!labels) return fail(labels.error());
  auto copies = load_library_copies(db, job_id);
  if (!copies) return fail(copies.error());
  auto enrichment = load_enrichment(db, job_id);
  if (!enrichment) return fail(enrichment.error());
  // The order fixes the sequence of records. SQLite sorts NULL first, so a file with no zip_entry
  // comes before the entries that share its rel_path.
  auto st = db.prepare(
      "SELECT f.id, f.source_id, s.path, f.rel_path, f.zip_entry, f.size, f.mtime, f.blake3, l.outcome, "
      "l.reason, l.target_file_id, t.source_id, t.rel_path, t.zip_entry FROM files f JOIN sources s ON "
      "s.id=f.source_id JOIN ledger l ON l.file_id=f.id LEFT JOIN files t ON t.id=l.target_file_id "
      "WHERE f.job_id=?1 ORDER BY s.path, f.rel_path, f.zip_entry");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  const auto label_of = [&](std::int64_t source_id) -> std::string {
    auto it = labels->find(source_id);
    return it == labels->end() ? std::string() : it->second;
  };
  std::string out(kCsvHeader);
  auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
    const std::int64_t file_id = s.int64(0);
    const std::string outcome(s.text(8));
    const std::optional<std::int64_t> target = s.opt_int64(10);
    const bool duplicate = outcome == "duplicate_of";
    std::string library_path;
    // A duplicate shows the library path of its target, any other file its own. If file 7 is a
    // duplicate of file 3, the lookup uses 3; a duplicate without a target, or an id without a
    // library copy, leaves the path empty.
    const std::optional<std::int64_t> copy_of = duplicate ? target : std::optional<std::int64_t>(file_id);
    if (copy_of) {
      if (auto it = copies->find(*copy_of); it != copies->end()) library_path = it->second;
    }
    std::string duplicate_of;
    // Columns 11 and 12 come from the LEFT JOIN and are NULL when the target row does not exist. A
    // merged file also names its target here, although its library path is still looked up under
    // its own id.
    if ((duplicate || outcome == "merged_into") && !s.is_null(11) && !s.is_null(12)) {
      duplicate_of = organize::source_mirror_path(label_of(s.int64(11)), s.text(12),
                                                  s.is_null(13) ? std::string_view() : s.text(13));
    }
    Enrichment e;
    const std::optional<std::int64_t> enriched_of = duplicate ? target : std::optional<std::int64_t>(file_id);
    if (enriched_of) {
      // The entry is copied, not moved out of the map: several duplicates can share one target,
      // and the fields of the copy are moved away below.
      if (auto it = enrichment->find(*enriched_of); it != enrichment->end()) e = it->second;
    }
    // The fifteen values must stay in the order of kCsvHeader; nothing checks that the two agree.
    out += csv_line({
        label_of(s.int64(1)),
        std::string(s.text(2)),
        std::string(s.text(3)),
        s.is_null(4) ? std::string() : std::string(s.text(4)),
        fmt::format("{}", s.int64(5)),
        fmt::format("{}", s.int64(6)),
        s.is_null(7) ? std::string() : std::string(s.text(7)),
        outcome,
        s.is_null(9) ? std::string() : std::string(s.text(9)),
        std::move(library_path),
        std::move(duplicate_of),
        std::move(e.library_blake3),
        std::move(e.restore_head),
        std::move(e.metadata),
        std::move(e.sidecar),
    });
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

Result<void> check_ledger(db::JobDatabase& db, std::int64_t job_id) {
  auto report = scan::build_ledger_report(db, job_id);
  if (!report) return fail(report.error());
  if (!scan::ledger_is_complete(*report))
    return fail(fmt::format("ledger not complete, manifest not written: {}", scan::ledger_report_text(*report)));
  return {};
}

// Writes the manifests named by `which` (indexes into kManifestNames) in
// order; the first failure stops.
Result<void> write_files(const WritableRoots& roots, const fs::path& root, const ManifestTexts& texts,
                         const std::vector<std::size_t>& which, io::Sys& sys) {
  // Files already moved into place stay when a later one fails. complete_manifests can then find
  // them as present and write the rest.
  for (const std::size_t i : which) {
    const fs::path target = root / kManifestNames[i];
    if (kManifestNames[i] == kCsvName) {
      if (auto w = write_manifest_csv(roots, target, texts.of(i), sys); !w) return fail(w.error());
    } else if (auto w = write_file_via_partial(roots, target, texts.of(i), sys); !w) {
      return fail(w.error());
    }
  }
  return {};
}

}  // namespace

// Steps after the ledger check: the digest texts (reading what is not
// proven) and the CSV text.
Result<ManifestTexts> texts_after_ledger(db::JobDatabase& db, std::int64_t job_id, const fs::path& library_root,
                                         const ProvenDigests& proven);

// Escaping "%" as well keeps the result unambiguous: a name holding the text "%0A" becomes
// "%250A", while a real line feed becomes "%0A". Each input byte is looked at once, so the added
// "%" is not escaped again.
std::string encode_manifest_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// The field a"b,c comes out as "a""b,c", while a plain field or an empty one is written without
// quotes.
std::string csv_line(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

// Runs the same walk over two queries that both give path, BLAKE3 and SHA-256 in that order.
// Should a path come from both, the extras' digests replace the earlier ones.
Result<ProvenDigests> load_proven_digests(db::JobDatabase& db, std::int64_t job_id) {
  ProvenDigests out;
  for (const std::string_view sql : {
           std::string_view("SELECT lf.dest_path, lf.blake3, v.sha256 FROM library_files lf JOIN library_verified v "
                            "ON v.file_id=lf.file_id WHERE lf.job_id=?1 AND v.ok=1 AND v.sha256 IS NOT NULL"),
           std::string_view("SELECT dest_path, blake3, sha256 FROM library_extras WHERE job_id=?1 AND verified=1 "
                            "AND sha256 IS NOT NULL"),
       }) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
      std::array<std::string, 3> t;
      for (int i = 0; i < 3; ++i) {
        auto v = s.strict_text(i);
        if (!v) return fail(v.error());
        t[static_cast<std::size_t>(i)] = std::move(*v);
      }
      out[std::move(t[0])] = {std::move(t[1]), std::move(t[2])};
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  return out;
}

// The cases follow the positions in kManifestNames, so a change of order there has to be made here
// too. An index of 3 or more gives the CSV.
const std::string& ManifestTexts::of(std::size_t index) const {
  switch (index) {
    case 0:
      return bagit;
    case 1:
      return blake3;
    case 2:
      return sha256;
    default:
      return csv;
  }
}

// complete_manifests builds through here. write_manifests checks the ledger itself and calls
// texts_after_ledger directly, which spares it a second check.
Result<ManifestTexts> build_manifests(db::JobDatabase& db, std::int64_t job_id, const fs::path& library_root,
                                      const ProvenDigests& proven) {
  if (auto complete = check_ledger(db, job_id); !complete) return fail(complete.error());
  return texts_after_ledger(db, job_id, library_root, proven);
}

Result<ManifestTexts> texts_after_ledger(db::JobDatabase& db, std::int64_t job_id, const fs::path& library_root,
                                         const ProvenDigests& proven) {
  auto digests = digest_texts(db, job_id, library_root, proven);
  if (!digests) return fail(digests.error());
  auto csv = csv_text(db, job_id);
  if (!csv) return fail(csv.error());
  // Aggregate initialization goes by position: the values must keep the member order bagit,
  // blake3, sha256, csv.
  return ManifestTexts{std::string(kBagitText), std::move(digests->blake3), std::move(digests->sha256),
                       std::move(*csv)};
}

Result<void> write_manifest_csv(const WritableRoots& roots, const fs::path& target, std::string_view text,
                                io::Sys& sys) {
  // The text is built whole in memory, so the partial file gets it in one
  // pass; write_file_via_partial checks the target, syncs under the roots'
  // lock, renames without replacing and removes its partial on failure.
  auto written = write_file_via_partial(roots, target, text, sys);
  if (!written) return fail(written.error());
  return {};
}

// The ledger and the existing names are checked before the texts are built, so a refusal comes
// without hashing any library file.
Result<void> write_manifests(db::JobDatabase& db, std::int64_t job_id, const WritableRoots& roots,
                             const fs::path& library_root, const ProvenDigests& proven, io::Sys& sys) {
  if (auto complete = check_ledger(db, job_id); !complete) return fail(complete.error());
  for (const std::string_view name : kManifestNames) {
    const fs::path path = library_root / name;
    if (entry_exists(path) || entry_exists(partial_of(path))) return fail(already_exists_text(path));
  }
  auto texts = texts_after_ledger(db, job_id, library_root, proven);
  if (!texts) return fail(texts.error());
  return write_files(roots, library_root, *texts, {0, 1, 2, 3}, sys);
}

Result<std::vector<std::string>> complete_manifests(db::JobDatabase& db, std::int64_t job_id,
                                                    const WritableRoots& roots, const fs::path& library_root,
                                                    io::Sys& sys) {
  std::vector<std::size_t> present, missing;
  // Both lists hold ascending indexes, so the missing files are later written in kManifestNames
  // order.
  for (std::size_t i = 0; i < kManifestNames.size(); ++i)
    (entry_exists(library_root / kManifestNames[i]) ? present : missing).push_back(i);
  // With all four there, neither the ledger nor their contents are looked at.
  if (missing.empty()) return std::vector<std::string>{};

  auto proven = load_proven_digests(db, job_id);
  if (!proven) return fail(proven.error());
  auto texts = build_manifests(db, job_id, library_root, *proven);
  if (!texts) return fail(texts.error());

  if (!present.empty()) {
    // Only files this build would write byte for byte count as written; any
    // other content is someone's older manifest and must not be completed.
    bool same = true;
    // After a crash that left bagit.txt and manifest-blake3.txt in place, present is {0, 1} and
    // missing is {2, 3}; both present files must equal their fresh texts. One that can't be read
    // counts as different.
    for (const std::size_t i : present) {
      const auto bytes = io::read_regular_file((library_root / kManifestNames[i]).c_str());
      if (!bytes || *bytes != texts->of(i)) same = false;
    }
    if (!same) {
      std::string names;
      for (const std::size_t i : present) {
        if (!names.empty()) names += ", ";
        names += kManifestNames[i];
      }
      return fail(fmt::format("an incomplete manifest is in the library ({}); move it aside and resume", names));
    }
  }
  // A crash can leave a partial for a file that never reached its final name. The partials of all
  // missing files are removed before the first write, and this comes after the comparison, so a
  // refusal above leaves them in place.
  for (const std::size_t i : missing) {
    if (auto removed = remove_partial_file(roots, library_root / kManifestNames[i], sys); !removed)
      return fail(removed.error());
  }
  // A failure here returns no names, even if some files were written; the next call finds those as
  // present and compares them.
  if (auto w = write_files(roots, library_root, *texts, missing, sys); !w) return fail(w.error());
  std::vector<std::string> written;
  for (const std::size_t i : missing) written.emplace_back(kManifestNames[i]);
  return written;
}

}  // namespace pm::manifest
