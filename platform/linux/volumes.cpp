/*
 * Answers questions about mount points and devices from one mount table, which the returned
 * callbacks own together.
 */
#include "platform/linux/volumes.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/linux/mountinfo.hpp"

namespace pm::platform {

library::VolumeQueries system_volume_queries(std::string root) {
  // Shared because std::function needs copyable callables, and a MountTable with its mutex cannot
  // be copied.
  auto table = std::make_shared<MountTable>(std::move(root));
  library::VolumeQueries q;
  q.is_mount_point = [table](const std::string& path) {
    const auto m = table->mount_of(path);
    return m && m->mount_point == path;
  };
  q.volume_identity = [table](const std::string& path) -> std::optional<std::string> {
    const auto m = table->mount_of(path);
    if (!m) return std::nullopt;
    return fmt::format("{}:{}", m->major, m->minor);
  };
  return q;
}

}  // namespace pm::platform
