// Records several commands share in their arguments and replies: the class
// word and member verdict, the review Decision, the SpacePlan with its
// SharedDisk, the SourcedValue of a merged metadata value and the
// OrganizePlan with its events, folder counts and albums. Replies are
// compact JSON with snake_case keys in the order given here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/class.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/organize/plan_store.hpp"
#include "core/library/space_plan.hpp"
#include "core/review/decisions.hpp"

namespace pm::app {

Json class_word_json(AnalysisClass c);
// Adds the key "verdict" to `member`: the class word, or null for none
// (the keeper, or a stored text that is not a class word).
void put_verdict_field(Json& member, std::optional<AnalysisClass> verdict);

using review::Decision;

// Reads a Decision from its JSON object; fails with the reason (a missing
// field or a value of the wrong type, naming the field). Other keys are
// ignored.
[[nodiscard]] Result<Decision> parse_decision(const Json& value);
Json decision_json(const Decision& d);

using library::SharedDisk;
using library::SpacePlan;

// A built plan becomes its JSON object; a failed build stays the error.
[[nodiscard]] Result<Json> serialize_space_plan(const Result<SpacePlan>& plan);

struct SourcedValue {
  Json value;  // the stored JSON value
  std::int64_t source_file_id = 0;
  std::string source_path;
  std::string source;  // exif, quicktime, takeout_json, folder, filename, xmp
};

Json sourced_value_json(const SourcedValue& v);
// `key` with the object or null.
void put_sourced_field(Json& out, const char* key, const std::optional<SourcedValue>& v);
// `key` with an array of objects in list order.
void put_sourced_list(Json& out, const char* key, const std::vector<SourcedValue>& list);

// The library plan as organize_plan and organize_rename_event answer it,
// `layout` as the plan holds it. Every list is an array, empty or not.
Json organize_plan_json(const organize::OrganizePlan& plan);
// `key` with an array of FolderCount objects in list order.
void put_folder_counts(Json& out, const char* key, const std::vector<organize::FolderCount>& list);
// `albums` with an array of AlbumEntry objects in list order.
void put_album_entries(Json& out, const std::vector<organize::AlbumEntry>& list);

}  // namespace pm::app
