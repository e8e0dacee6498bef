// The planner's view of one kept asset and its kept files, shared by the
// planner and the file naming.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text_pool.hpp"
#include "core/dates/date_time.hpp"

namespace pm::organize {

struct PlanMember {
  std::string name;                         // the file's own name (last part of its zip entry or path)
  std::optional<std::string> library_path;  // where the library build already put it
  std::int64_t file_id = 0;
};

struct PlanAsset {
  bool has_position = false;
  double lat = 0.0, lon = 0.0;
  std::string source_label;
  std::string primary_rel_path;
  std::string primary_zip_entry;
  std::vector<PlanMember> members;  // the primary first when kept, then by file id
  // Tidied group values, views into the reader's pool (they repeat across
  // a folder's assets).
  OptText folder_name, album, collection;
  std::int64_t primary_file_id = 0;
  std::optional<dates::DateTime> date_time;
};

}  // namespace pm::organize
