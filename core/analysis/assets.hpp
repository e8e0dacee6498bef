// Joining the files of one photo into an asset before anything is
// compared: a Live Photo's still and video, a RAW beside its JPEG, sidecars
// beside either. An asset is compared, kept or set aside as a whole and its
// members follow its primary file. Pure: it reads no file and no table, and
// holds indices into the input list only.
// Thread safety: pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/media.hpp"

namespace pm::analysis {

enum class AssetKind : std::uint8_t { single, live_photo, raw_jpeg, with_sidecars };

// "single", "live_photo", "raw_jpeg", "with_sidecars".
std::string_view asset_kind_word(AssetKind kind);

struct GroupedAsset {
  std::vector<std::uint32_t> members;  // indices into the input; the primary first
  std::uint32_t primary = 0;
  std::string rule;  // how the members were joined, e.g. "raw+jpeg (same name)"
  AssetKind kind = AssetKind::single;
};

struct AssetGrouping {
  std::vector<GroupedAsset> assets;
  // For every input record, the index of the asset that holds it.
  std::vector<std::uint32_t> asset_of_file;
};

// How a still and a video of one Live Photo belong together:
// "content_id", "same_name+time" or "same_name"; none when they do not.
std::optional<std::string_view> live_pair_rule(const Media& still, const Media& video);

// Every record ends in exactly one asset. Order: folder by folder (source,
// zip file, lower-cased folder), within a folder the content-id pairs,
// then per name key the stills, lone RAW files, lone videos and lone
// sidecars.
AssetGrouping group_assets(const MediaList& files);

}  // namespace pm::analysis
