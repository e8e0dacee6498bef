// Takeout JSON files: what the cloud service knew about a photo (title,
// time taken, place, description) or an album (its title). Every JSON file
// gets its ledger verdict here; JSON files are never media.
// Thread safety: pure per call.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/scan/record.hpp"

namespace pm::takeout {

// Where a path lies in a Takeout Google Photos folder: the album folder
// directly below that folder (empty for a file lying in it) and the path's
// last component.
struct GooglePhotosPlace {
  std::string album;
  std::string name;
};

// The path the Takeout rules read: the zip member's name for a member,
// else the relative path.
std::string_view takeout_path(const scan::ScannedFile& record);

// True for an album's own metadata file name ("metadata.json" in the
// export's languages, "metadata(N).json"), ignoring case.
bool is_album_metadata_name(std::string_view name);

// Reads `content` as a Takeout JSON file: sets the record's verdict and,
// for a JSON object, its sidecar fields. `place` is what the Google Photos
// folder test answered for takeout_path(record) (none outside one).
void read_takeout_json(std::string_view content, const std::optional<GooglePhotosPlace>& place,
                       scan::ScannedFile& record);

}  // namespace pm::takeout
