// The AI naming job and its start and stop: `ai_names_run` checks that the
// feature is on and the client can be found, then runs the naming pass
// (core/ai_names/job) on the thread "ai-names", which reports
// "ai-names-progress" before each event and ends with exactly one of
// "ai-names-done" or "ai-names-error". The slot AppState::ai_names holds
// the run's cancel flag exactly while the run goes on and is emptied only
// after the last event was sent, so a start in between is refused as
// already running. No other job keeps a run from starting.
// Thread safety: the start and cancel may be called from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/ai_names/locate.hpp"
#include "core/base/result.hpp"

namespace pm::app {

inline constexpr std::string_view kAiRunningText = "ai_running: AI folder names are already running";
inline constexpr std::string_view kAiClientNotFound = "the claude command line tool was not found";
inline constexpr std::chrono::seconds kAiRequestTimeout{90};

// Where the fixed install folders of the client search are looked for:
// "/" unless a test host moved them under a folder of its own.
void set_ai_client_root(std::filesystem::path root);
ai_names::ClientSearch ai_client_search();

// The value of `ai_names.cli_path` when it is not blank, as stored.
std::optional<std::string> configured_client_path(const std::optional<std::string>& stored);

// `ai_names_run`: null once the thread runs, else the refusal's text.
[[nodiscard]] Result<void> start_ai_names(App& app, AppState& s);

// `ai_names_cancel`: whether a running run was asked to stop.
bool cancel_ai_names(AppState& s);

}  // namespace pm::app
