/*
 * Converts the records that several commands exchange to JSON, and reads a `Decision` back from
 * it. Small helpers settle the shared conventions: a missing optional becomes null under a key
 * that is still written, and a list starts as an array so that an empty one does not turn into
 * null. Names in the organize plan also pass through `text_json`, because names on disk need not
 * be valid UTF-8.
 */
#include "app/commands/records.hpp"

#include <fmt/format.h>

#include "app/args.hpp"
#include "core/base/text.hpp"

namespace pm::app {
namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

Json class_word_json(AnalysisClass c) { return Json(analysis_class_word(c)); }

void put_verdict_field(Json& member, std::optional<AnalysisClass> verdict) {
  member["verdict"] = verdict ? class_word_json(*verdict) : Json();
}

// Stops at the first problem and answers it, so a caller gets either a whole `Decision` or none.
// `group_id` is required, while the other two fields may be left out.
Result<Decision> parse_decision(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("expected a decision object, found {}", describe_json(value)));
  Decision d;
  const auto group = value.find("group_id");
  if (group == value.end()) return fail("missing field `group_id`");
  auto g = json_to_int64(*group);
  if (!g) return fail(fmt::format("field `group_id`: {}", g.error()));
  d.group_id = *g;
  // A missing key and an explicit null both mean no keeper, which matches the null that
  // `decision_json` writes.
  if (auto k = value.find("keeper_file_id"); k != value.end() && !k->is_null()) {
    auto id = json_to_int64(*k);
    if (!id) return fail(fmt::format("field `keeper_file_id`: {}", id.error()));
    d.keeper_file_id = *id;
  }
  // Unlike the keeper, null is refused here because it is not a list; a missing key leaves the
  // list empty.
  if (auto s = value.find("saved_file_ids"); s != value.end()) {
    if (!s->is_array()) return fail(fmt::format("field `saved_file_ids`: expected a list, found {}", describe_json(*s)));
    // Ids keep their order and duplicates are not removed. The position in a refusal counts from
    // zero, so [5, "x"] is reported at element 1.
    for (std::size_t i = 0; i < s->size(); ++i) {
      auto id = json_to_int64((*s)[i]);
      if (!id) return fail(fmt::format("field `saved_file_ids`: element {}: {}", i, id.error()));
      d.saved_file_ids.push_back(*id);
    }
  }
  return d;
}

// Writes the three keys that `parse_decision` reads, so a decision written here can be read back,
// an absent keeper included.
Json decision_json(const Decision& d) {
  Json j = Json::object();
  j["group_id"] = d.group_id;
  j["keeper_file_id"] = d.keeper_file_id ? Json(*d.keeper_file_id) : Json();
  j["saved_file_ids"] = d.saved_file_ids;
  return j;
}

// The error is copied because the plan is const, and it is passed on without being logged here.
Result<Json> serialize_space_plan(const Result<SpacePlan>& plan) {
  if (!plan) return fail(plan.error());
  const SpacePlan& p = *plan;
  Json j = Json::object();
  j["library"] = opt(p.library);
  j["library_ok"] = p.library_ok;
  j["library_error"] = opt(p.library_error);
  j["output_bytes"] = p.output_bytes;
  j["recovery_bytes"] = p.recovery_bytes;
  j["manifest_bytes"] = p.manifest_bytes;
  j["peak_bytes"] = p.peak_bytes;
  // Null means the free space is not known, which a reader must tell apart from 0, a full disk.
  j["free_bytes"] = p.free_bytes ? Json(*p.free_bytes) : Json();
  j["enough"] = p.enough;
  j["files_in"] = p.files_in;
  j["files_kept"] = p.files_kept;
  j["files_set_aside"] = p.files_set_aside;
  j["files_proven"] = p.files_proven;
  j["proven_bytes"] = p.proven_bytes;
  j["unresolved_groups"] = p.unresolved_groups;
  if (p.shared_disk) {
    Json s = Json::object();
    s["source"] = p.shared_disk->source;
    s["hard_disk"] = p.shared_disk->hard_disk;
    s["extra_secs"] = p.shared_disk->extra_secs;
    j["shared_disk"] = std::move(s);
  } else {
    // The key is written without a shared disk too, so the reply keeps the same set of keys.
    j["shared_disk"] = Json();
  }
  return j;
}

// `value` is JSON already and goes in with its own type: a number stays a number and is not
// quoted.
Json sourced_value_json(const SourcedValue& v) {
  Json j = Json::object();
  j["value"] = v.value;
  j["source_file_id"] = v.source_file_id;
  j["source_path"] = v.source_path;
  j["source"] = v.source;
  return j;
}

void put_sourced_field(Json& out, const char* key, const std::optional<SourcedValue>& v) {
  out[key] = v ? sourced_value_json(*v) : Json();
}

void put_sourced_list(Json& out, const char* key, const std::vector<SourcedValue>& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(sourced_value_json(v));
  out[key] = std::move(a);
}

namespace {

// Plan texts come from names on disk; JSON carries them as valid UTF-8.
Json text_json(std::string_view t) { return Json(text::lossy_utf8(t)); }
Json opt_text_json(const std::optional<std::string>& t) { return t ? text_json(*t) : Json(); }

Json plan_event_json(const organize::PlanEvent& e) {
  Json j = Json::object();
  j["key"] = text_json(e.key);
  j["name"] = text_json(e.name);
  j["folder"] = opt_text_json(e.folder);
  j["start"] = e.start;
  j["end"] = e.end;
  j["files"] = e.files;
  j["assets"] = e.assets;
  // A default `Json` is null, so the list starts as an array and an event without samples answers
  // [].
  Json samples = Json::array();
  for (const std::int64_t id : e.samples) samples.push_back(id);
  j["samples"] = std::move(samples);
  j["source"] = text_json(e.source);
  j["place"] = opt_text_json(e.place);
  j["renamed"] = e.renamed;
  return j;
}

}  // namespace

// Replaces whatever `out` held under `key`, as the list is built apart and then assigned. `out`
// must be an object or null for the key to be set.
void put_folder_counts(Json& out, const char* key, const std::vector<organize::FolderCount>& list) {
  Json a = Json::array();
  for (const auto& f : list) {
    Json j = Json::object();
    j["folder"] = text_json(f.folder);
    j["files"] = f.files;
    a.push_back(std::move(j));
  }
  out[key] = std::move(a);
}

void put_album_entries(Json& out, const std::vector<organize::AlbumEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) {
    Json j = Json::object();
    j["name"] = text_json(e.name);
    j["files"] = e.files;
    j["kind"] = e.kind;
    a.push_back(std::move(j));
  }
  out["albums"] = std::move(a);
}

// Uses `layout` as the plan holds it, so `plan_reply` has to set the stored choice before calling
// this. Months, collections and undated folders share one shape and differ just in their key.
Json organize_plan_json(const organize::OrganizePlan& plan) {
  Json j = Json::object();
  j["layout"] = plan.layout;
  j["files"] = plan.files;
  Json events = Json::array();
  for (const auto& e : plan.events) events.push_back(plan_event_json(e));
  j["events"] = std::move(events);
  put_folder_counts(j, "months", plan.months);
  put_folder_counts(j, "collections", plan.collections);
  put_folder_counts(j, "undated", plan.undated);
  put_album_entries(j, plan.albums);
  return j;
}

}  // namespace pm::app
