#include "core/apply/sidecars.hpp"

#include <fmt/core.h>

#include "core/base/json.hpp"
#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/library/files.hpp"
#include "core/library/records.hpp"
#include "core/recovery/steps.hpp"

namespace pm::apply {
namespace {

struct Listed {
  std::int64_t file_id = 0;
  std::string dest_path;
  std::string library_blake3;
  std::string source_blake3;
  std::optional<std::string> method;
  std::string fields;  // as recorded; empty without a row
  std::string identity;
  std::optional<std::string> head_path;
};

Result<std::vector<Listed>> list_sidecar_work(db::JobDatabase& conn, std::int64_t job_id) {
  auto st = conn.prepare(
      "SELECT lf.file_id, lf.dest_path, lf.blake3, f.blake3, me.method, me.fields, me.identity, me.head_path\n"
      "  FROM library_files lf\n"
      "  JOIN files f ON f.id=lf.file_id\n"
      "  LEFT JOIN metadata_enriched me ON me.file_id=lf.file_id\n"
      " WHERE lf.job_id=?1 AND substr(lf.dest_path, 1, length(?2)+1)<>?2||'/'\n"
      "   AND (me.file_id IS NULL OR (me.sidecar_path IS NULL AND (me.method='xmp_sidecar'\n"
      "        OR (me.method='exif' AND instr(me.fields, '\"title\"')=0))))\n"
      " ORDER BY lf.dest_path");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, recovery::kRecoveryFolder);
  std::vector<Listed> out;
  auto walked = st->for_each_row([&](db::Statement& s) -> Result<void> {
    if (s.is_null(3)) return fail(fmt::format("file {} has no BLAKE3 recorded for its sidecar", s.int64(0)));
    out.push_back(Listed{s.int64(0), std::string(s.text(1)), std::string(s.text(2)), std::string(s.text(3)),
                         s.opt_text(4), std::string(s.text(5)), std::string(s.text(6)), s.opt_text(7)});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

// Free unless a library file or another file's extra holds the name; this
// file's own sidecar from an earlier start leaves it free.
Result<bool> name_free(db::JobDatabase& conn, std::int64_t job_id, const std::string& path, std::int64_t file_id) {
  auto taken = db::library_path_taken(conn, job_id, path);
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return true;
  auto st = conn.cached("SELECT file_id FROM library_extras WHERE job_id=?1 AND dest_path=?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, path);
  auto owner = st->query_one([](db::Statement& s) { return s.int64(0); });
  if (!owner) return fail(std::move(owner.error()));
  return *owner && **owner == file_id;
}

// The names in a recorded `fields` array; none when it is not one.
std::optional<std::vector<std::string>> recorded_fields(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<void> write_metadata_sidecars(db::JobDatabase& conn, std::int64_t job_id, const WritableRoots& roots,
                                     const std::filesystem::path& library_root,
                                     const repair::EnrichmentInputs& inputs, io::Sys& sys) {
  auto work = list_sidecar_work(conn, job_id);
  if (!work) return fail(std::move(work.error()));
  for (const Listed& f : *work) {
    // A JPEG takes its metadata into its own bytes while it is copied.
    if (!f.method)
      if (const auto facts = inputs.facts.find(f.file_id);
          facts != inputs.facts.end() && repair::is_jpeg_ext(facts->second.ext))
        continue;
    const auto values = repair::enrichment_values_for_file(inputs, f.file_id);
    if (!values || values->fields.empty()) continue;
    // A JPEG copy rewritten without a packet because the file already had
    // XMP (which is kept as it was) carries no title: the title goes beside
    // it, and its record gains the field and keeps its method and head.
    const bool rewritten = f.method == "exif";
    std::vector<std::string> fields = values->fields;
    if (rewritten) {
      if (!values->xmp.title) continue;
      auto carried = recorded_fields(f.fields);
      if (!carried) continue;
      fields = std::move(*carried);
      fields.emplace_back("title");  // last in the fields' order
    } else if (f.library_blake3 != f.source_blake3) {
      continue;
    }

    const std::string path = f.dest_path + ".xmp";
    const std::string packet = repair::build_xmp_packet(values->xmp);
    auto free = name_free(conn, job_id, path, f.file_id);
    if (!free) return fail(std::move(free.error()));
    bool written = false;
    if (*free) {
      auto w = library::write_library_file(roots, library_root, path, packet, sys);
      if (w)
        written = true;
      else if (w.error().kind != hashio::ErrorKind::already_exists)
        return fail(std::move(w.error().text));
    }

    // A taken name leaves a rewritten copy's record as it is: it is true of
    // the copy and names its saved head.
    if (rewritten && !written) continue;

    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    const std::string digest = written ? hash::blake3_hex(packet) : std::string();
    if (written)
      if (auto r = db::insert_library_extra(
              conn, job_id,
              db::LibraryExtra{path, f.file_id, "xmp_sidecar", digest, static_cast<std::int64_t>(packet.size())});
          !r)
        return r;
    const std::string fields_json = written ? dump_json(Json(fields)) : std::string("[]");
    const std::string_view method = rewritten ? "exif" : written ? "xmp_sidecar" : "none";
    const std::string_view identity = rewritten ? std::string_view(f.identity)
                                      : written ? "media_bytes_unchanged"
                                                : "sidecar_name_taken";
    db::MetadataEnriched row{method,
                             fields_json,
                             identity,
                             f.source_blake3,
                             f.library_blake3,
                             rewritten ? f.head_path : std::nullopt,
                             written ? std::optional<std::string>(path) : std::nullopt,
                             library::unix_now()};
    if (auto r = db::record_metadata_enriched(conn, job_id, f.file_id, row); !r) return r;
    if (auto r = tx->commit(); !r) return r;
  }
  return {};
}

}  // namespace pm::apply
