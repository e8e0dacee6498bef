/*
 * Reports how a cloud service's files stand against the library, as one set of totals and as pages
 * of single files. A request names a source, but both commands first look up the service behind it
 * and then query by service, so two sources of the same service get the same answer. The JSON
 * builders only reshape finished results and fix the field names the page reads.
 */
#include "app/commands/cloud.hpp"

#include "app/commands/gate.hpp"
#include "app/state.hpp"

namespace pm::app {
namespace {

// An absent value becomes null instead of a missing key, so the page finds the same keys in each
// object.
Json opt_json(const std::optional<std::int32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Result<Json> cloud_proof(Call& c) {
  auto source_id = parse_id_arg(c.args(), "sourceId");
  if (!source_id) return fail(std::move(source_id.error()));
  // Taken after the arguments are parsed, so a malformed request does not wait for the database.
  // `held` supplies both the connection and the job, and lives until the reply is built.
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  auto service = leave_cloud::cloud_service_of_source(*held->db, held->job, *source_id);
  if (!service) return fail(log_io_error(service.error()));
  auto proof = leave_cloud::build_cloud_proof(*held->db, held->job, *service);
  if (!proof) return fail(log_io_error(proof.error()));
  return cloud_proof_json(*proof);
}

Result<Json> cloud_only_items(Call& c) {
  auto source_id = parse_id_arg(c.args(), "sourceId");
  if (!source_id) return fail(std::move(source_id.error()));
  auto offset = c.args().uint64("offset");
  if (!offset) return fail(std::move(offset.error()));
  auto limit = c.args().uint64("limit");
  if (!limit) return fail(std::move(limit.error()));
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  auto service = leave_cloud::cloud_service_of_source(*held->db, held->job, *source_id);
  if (!service) return fail(log_io_error(service.error()));
  // `offset` and `limit` are passed on as received; no range is applied to them here.
  auto page = leave_cloud::cloud_only_page(*held->db, held->job, *service, *offset, *limit);
  if (!page) return fail(log_io_error(page.error()));
  // Created as an array explicitly: a default Json is null, and an empty page must come out as [].
  Json out = Json::array();
  for (const auto& item : *page) out.push_back(cloud_only_item_json(item));
  return out;
}

}  // namespace

Json cloud_proof_json(const leave_cloud::CloudProof& p) {
  Json j = Json::object();
  j["service"] = leave_cloud::service_id(p.service);
  j["service_label"] = leave_cloud::service_label(p.service);
  j["source_ids"] = p.source_ids;
  j["library_done"] = p.library_done;
  j["total"] = p.total;
  j["total_bytes"] = p.total_bytes;
  j["in_library"] = p.in_library;
  j["set_aside"] = p.set_aside;
  j["already_had"] = p.already_had;
  j["same_in_cloud"] = p.same_in_cloud;
  j["unreadable"] = p.unreadable;
  j["skipped"] = p.skipped;
  j["missing"] = p.missing;
  j["in_library_total"] = p.in_library_total;
  j["cloud_only"] = p.cloud_only;
  j["also_elsewhere"] = p.also_elsewhere;
  j["verified"] = p.verified;
  j["other_files"] = p.other_files;
  j["other_files_accounted"] = p.other_files_accounted;
  // Starts as an array for the same reason as a page of items does: a service without albums
  // yields [] and not null.
  Json albums = Json::array();
  for (const auto& a : p.by_album) {
    Json row = Json::object();
    row["album"] = a.album;
    row["items"] = a.items;
    row["cloud_only"] = a.cloud_only;
    albums.push_back(std::move(row));
  }
  j["by_album"] = std::move(albums);
  j["not_in_album"] = p.not_in_album;
  Json years = Json::array();
  for (const auto& y : p.by_year) {
    Json row = Json::object();
    // The year is optional, so a group without one keeps its row and its counts, with null as the
    // year.
    row["year"] = opt_json(y.year);
    row["items"] = y.items;
    row["cloud_only"] = y.cloud_only;
    years.push_back(std::move(row));
  }
  j["by_year"] = std::move(years);
  // Nested under its own key, which keeps the counts about metadata apart from the file totals
  // above.
  Json m = Json::object();
  m["dates_from_json"] = p.metadata.dates_from_json;
  m["gps_from_json"] = p.metadata.gps_from_json;
  m["captions"] = p.metadata.captions;
  m["titles"] = p.metadata.titles;
  m["albums_used"] = p.metadata.albums_used;
  m["written_into_files"] = p.metadata.written_into_files;
  j["metadata"] = std::move(m);
  j["complete"] = p.complete;
  return j;
}

Json cloud_only_item_json(const leave_cloud::CloudOnlyItem& item) {
  Json j = Json::object();
  j["file_id"] = item.file_id;
  j["name"] = item.name;
  j["album"] = opt_json(item.album);
  // Clamped before the cast, because -1 cast to unsigned would be reported as
  // 18,446,744,073,709,551,615 bytes. The explicit template argument is needed since the literal 0
  // is an int and the size is not.
  j["size"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, item.size));
  j["library_path"] = opt_json(item.library_path);
  j["year"] = opt_json(item.year);
  return j;
}

void register_cloud_commands(CommandTable& table) {
  // Both run as asynchronous commands, unlike the short status reads elsewhere, and both wait for
  // the job's database inside the handler.
  table.add("cloud_proof", Mode::async, cloud_proof);
  table.add("cloud_only_items", Mode::async, cloud_only_items);
}

}  // namespace pm::app
