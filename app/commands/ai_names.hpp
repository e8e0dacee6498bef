// The AI folder-name commands: start and stop a naming run (sync), and the
// four the Plan step's panel uses (async): the feature's status with the
// client's version, turning the feature on or off, the stored suggestions,
// and the person's decision on one of them, which renames the event in the
// plan when the name is used or edited.
//
// The status probe never fails because of the client: a missing, broken,
// slow or unrecognised client shows as not found or as no version. The
// client runs for at most 10 seconds and never while the command
// connection is held.
// Thread safety: bodies run on the dispatcher's threads and take AppState.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "core/ai_names/suggestions.hpp"

namespace pm::app {

inline constexpr std::chrono::seconds kAiVersionTimeout{10};
inline constexpr std::size_t kAiVersionMaxBytes = 40;
inline constexpr std::string_view kEditNeedsName = "edit needs a name";

struct AiNamesStatus {
  bool enabled = false;
  bool cli_found = false;
  std::optional<std::string> cli_path;
  std::optional<std::string> version;
};

// The first whitespace-separated token of what "--version" printed, when it
// is at most 40 bytes of ASCII letters, digits, ".", "-" and "+".
std::optional<std::string> ai_version_token(std::string_view output);

Json ai_names_status_json(const AiNamesStatus& status);
// A suggestion as the interface knows it, the key under "event_key".
Json name_suggestion_json(const ai_names::AiSuggestionRow& row);

void register_ai_names_commands(CommandTable& table);

}  // namespace pm::app
