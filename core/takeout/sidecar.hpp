// Takeout JSON files: what the cloud service knew about a photo (title,
// time taken, place, description) or an album (its title). Every JSON file
// gets its ledger verdict here; JSON files are never media.
// Thread safety: pure per call.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sources/record.hpp"

namespace pm::takeout {

// The path the Takeout rules read: the zip member's name for a member,
// else the relative path.
std::string_view takeout_path(const scan::ScannedFile& record);

// True for an album's own metadata file name ("metadata.json" in the
// export's languages, "metadata(N).json"), ignoring case.
bool is_album_metadata_name(std::string_view name);

// Reads `content` as a Takeout JSON file: sets the record's verdict and,
// for a JSON object, its sidecar fields. The album folder and JSON name come
// from takeout_path(record) when it lies in a Takeout Google Photos folder.
void read_takeout_json(std::string_view content, scan::ScannedFile& record);

}  // namespace pm::takeout
