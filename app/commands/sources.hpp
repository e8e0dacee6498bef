// Source commands: `add_source` registers a folder, disk or export of the
// current job (kind from the hint or the path, never the application's own
// work folder, never a folder that is, holds or lies inside the job's
// library or a backup, never a plain file unless it is taken as a Takeout
// zip, root protected against cleaning tools) and answers the whole list;
// `list_sources` answers the list with each source's counts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/sources/source.hpp"

namespace pm::app {

struct SourceEntry {
  std::int64_t id = 0;
  std::string path;  // as text
  std::string kind;
  bool read_only = false;
  std::uint64_t placeholders = 0;
  std::uint64_t packages = 0;
  std::uint64_t files = 0;
};

Json source_entry_json(const SourceEntry& e);

[[nodiscard]] Result<SourceEntry> source_entry_stats(db::JobDatabase& db, const Source& source);
// Every source of the current job in id order, or the first failure (logged).
[[nodiscard]] Result<std::vector<SourceEntry>> list_source_entries(AppState& s);

// The kind a hint asks for: none for no hint, "takeout" for either Takeout
// form, else the kind word; fails with "Unknown source type: {}".
[[nodiscard]] Result<std::optional<std::string>> source_kind_hint(std::string_view hint);

void register_source_commands(CommandTable& table);

}  // namespace pm::app
