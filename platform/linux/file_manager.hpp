// The desktop's file manager and default handlers, through GIO without GTK,
// so the window and the headless host reach them alike. Nothing here runs a
// shell or waits for what it started: the file manager is a separate
// process (a D-Bus service, or a handler GIO starts and leaves to run).
// Thread safety: every function may run on any thread; each call blocks
// its caller until the session bus or GIO has answered.
#pragma once
#include <string>

#include "core/base/result.hpp"

namespace pm::platform {

// Shows the file or folder at `path` (absolute, existing) selected in the
// file manager: the session bus's org.freedesktop.FileManager1.ShowItems
// with the one file:// URI of the path's exact bytes and an empty startup
// id. When that call fails (no bus, no owner of the name, a refusal), the
// path's parent folder opens with its default handler instead. Fails with
// "{path} does not exist", or naming both failures when neither worked.
[[nodiscard]] Result<void> show_in_file_manager(const std::string& path);

// Opens `uri` with the desktop's default handler for it; fails with GIO's
// reason.
[[nodiscard]] Result<void> open_with_default_handler(const std::string& uri);

// Opens the file or folder at `path` (absolute) with the default handler of
// its type, through the file:// URI of the path's exact bytes; fails with
// GIO's reason.
[[nodiscard]] Result<void> open_path_with_default_handler(const std::string& path);

}  // namespace pm::platform
