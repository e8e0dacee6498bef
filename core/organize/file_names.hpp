// File names inside the planned folders: unique under name_fold_key across
// the whole library, one base name (and number) shared by the files of one
// asset, files already in the library left where they are.
// Thread safety: pure functions.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/text_pool.hpp"
#include "core/organize/plan_asset.hpp"

namespace pm::organize {

struct NamingStats {
  std::uint64_t probes = 0;  // candidate paths looked up in the taken set
};

// The library path of every member of every asset; `folders[i]` is asset
// i's folder. Fails only when an asset cannot be named within the bounded
// number of attempts.
Result<std::unordered_map<std::int64_t, std::string>> name_library_files(std::span<const PlanAsset> assets,
                                                                          std::span<const std::string> folders,
                                                                          NamingStats* stats = nullptr);

// The same names as library paths in member order (the members of asset 0,
// then of asset 1, …), their texts held by `pool`: a large plan keeps one
// view per file rather than a map of strings.
Result<std::vector<std::string_view>> name_library_paths(std::span<const PlanAsset> assets,
                                                         std::span<const std::string_view> folders, TextPool& pool,
                                                         NamingStats* stats = nullptr);

}  // namespace pm::organize
