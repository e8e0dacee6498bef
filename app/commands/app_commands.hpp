// The small commands of the application shell: the first-run flag, lines
// from the interface into the log, opening a secure web address, and the
// credits of the data and the font built into the application.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace pm::app {

// Registers `app_prefs`, `set_onboarded`, `log_ui`, `open_url` and
// `attributions`.
void register_app_commands(CommandTable& table);

// The level `log_ui` writes: "ERROR" for the word error in any ASCII case,
// "INFO" for anything else.
std::string_view ui_log_level(std::string_view level);
// The first 2000 characters (code points) of `message`.
std::string ui_log_message(std::string_view message);
// The trimmed address when it is a plain https address, else none.
std::optional<std::string> checked_https_url(std::string_view url);
// The four credit lines, in their fixed order.
const std::vector<std::string>& attribution_lines();

}  // namespace pm::app
