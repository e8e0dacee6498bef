// Start-up shared by the window and the headless host: the folders, the log
// and its first line, the job database and the current job, the protection
// of every source root, the thumbnail folder and workers, the shared
// AppState, and the resumption of a comparison that was running when the
// application last stopped.
//
// Folders come from the XDG variables: data in
// $XDG_DATA_HOME/net.veldane.photomarmix (else ~/.local/share/…), the log in
// $XDG_STATE_HOME/net.veldane.photomarmix/logs, thumbnails in "thumbs" in the
// data folder, the web view's storage in "webview" in the data folder and
// its cache in "webview" in $XDG_CACHE_HOME/net.veldane.photomarmix.
//
// A comparison found "running" is resumed once: the stored state is set to
// "restarting" first and the resumed run keeps it, so a comparison that
// brings the process down is not started again at every launch.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/base/result.hpp"

namespace pm::app {

// $XDG_DATA_HOME (when absolute, else ~/.local/share) joined with the
// application id.
[[nodiscard]] Result<std::filesystem::path> data_folder_path();

// $XDG_CACHE_HOME (when absolute, else ~/.cache, else /tmp/.cache) joined
// with the application id.
std::filesystem::path cache_folder_path();

// The web view's storage below the data folder and its cache below the
// cache folder.
inline constexpr std::string_view kWebViewFolder = "webview";

// Every folder the application keeps files of its own in, which no walk of
// a source may take for the person's: the data folder (database, source
// markers, side store), the thumbnail folder, the web view's storage, the
// cache folder (the web view's cache), the card folder and the log folder.
// Paths whose folders exist are canonical.
std::vector<std::filesystem::path> own_folder_paths(const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& thumb_folder);

// The setup hook: runs once, before any command that needs AppState. Fails
// (and the application does not start) when the data folder, the database,
// the current job or the thumbnail folder cannot be had; a log that cannot
// be written, sources that cannot be protected and worker threads that
// cannot start are passed over.
[[nodiscard]] Result<void> setup_app_state(App& app);

// The first log line: "Photo Marmix {version} started on {os} {os version} ({arch})".
std::string first_log_line(std::string_view version, std::string_view os, std::string_view os_version,
                           std::string_view arch);

}  // namespace pm::app
