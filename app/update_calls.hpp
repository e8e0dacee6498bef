// The update service the page calls through the platform names:
//   plugin:updater|check                 {} -> null, or the handle
//     {"rid", "currentVersion", "version", "date", "body", "rawJson"}
//   plugin:updater|download_and_install  {"rid"} -> null once installed; on
//     the way the event "update-download" carries {"rid", "event", "data"}:
//     "Started" {"contentLength": N or null}, "Progress" {"chunkLength": N}
//     (pieces may be merged; their sum is the download), "Finished" {}
//   plugin:resources|close               {"rid"} -> null (frees the handle)
//   plugin:process|restart               {} -> null; the host then ends in
//     order (jobs stopped, threads joined, database closed) and runs the
//     installed executable anew with the same arguments.
// The endpoint and the release key are settings of the build (app_config);
// only pm-host, which is never installed, lets a test point them elsewhere.
// Thread safety: an Updater may be used from any thread; one install runs
// at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/update/release.hpp"
#include "platform/update/download.hpp"

namespace pm::app {

struct UpdateSettings {
  std::string endpoint;    // https address of the release description
  std::string public_key;  // base64 of the release key's .pub text
  std::optional<std::string> ca_file;  // trusted authorities instead of the system's
  std::string target;      // the platform key looked up in the release
  std::filesystem::path executable;  // what an install replaces and a restart runs
  std::chrono::seconds stall{30};
};

// The build's settings for this machine, with the executable resolved now
// (later, after an install, the running file has another name).
[[nodiscard]] Result<UpdateSettings> build_update_settings();

class Updater {
 public:
  // `end_host` asks the host to end in order (it returns at once); a host
  // that cannot end so says why.
  Updater(UpdateSettings settings, std::function<Result<void>()> end_host);

  [[nodiscard]] Result<Json> check();
  [[nodiscard]] Result<Json> download_and_install(App& app, std::int64_t rid);
  [[nodiscard]] Result<Json> close(std::int64_t rid);
  [[nodiscard]] Result<Json> restart();

  // Ends a running download (the host is closing).
  void cancel() { stop_.store(true); }
  // True once a restart was asked and the host agreed to end.
  bool restart_requested() const { return restart_.load(); }
  const UpdateSettings& settings() const { return settings_; }

 private:
  platform::update::TransferOptions transfer_options() const;

  UpdateSettings settings_;
  std::function<Result<void>()> end_host_;
  std::mutex mutex_;  // guards offers_ and next_rid_
  std::map<std::int64_t, pm::update::Offer> offers_;
  std::int64_t next_rid_ = 1;
  std::mutex install_mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> restart_{false};
};

// True for the platform calls an Updater answers.
bool is_update_call(std::string_view name);

// Registers the four calls on `table`, served by `updater`.
void add_update_calls(CommandTable& table, std::shared_ptr<Updater> updater);

// Runs the installed executable anew after the host's orderly end, when a
// restart was asked; returns (with the reason logged) when none was or it
// failed.
void restart_if_asked(const Updater& updater, int argc, char** argv);

}  // namespace pm::app
