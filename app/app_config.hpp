// The fixed configuration the application is built with: who it is, the one
// window it opens, the page that window shows and the platform calls the page
// may make. Nothing here changes at run time; there is no configuration file.
//
// Platform calls are the page's calls under a "plugin:" name (dialogs, the
// version, the update service and the restart after it). Only those the interface makes are granted; every other one is
// refused. The application's own commands stand outside this list.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace pm::app {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width = 0, height = 0;          // logical pixels at creation
  int min_width = 0, min_height = 0;  // no maximum
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  WindowConfig window;
  std::string_view start_page;  // path in the asset table
  // The update service: where the release description lies (https only)
  // and base64 of the .pub text of the key that signs releases.
  std::string_view update_endpoint;
  std::string_view update_public_key;
  std::array<std::string_view, 7> platform_calls;
};

const AppConfig& app_config();

// The origin the interface is served from.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// What one navigation request of the page may do.
enum class NavigationVerdict { allow, open_outside, refuse };

// The navigation lock: pages of the app origin load in the window; a link the
// person opened as a new window (or with Ctrl or Shift) to an http, https,
// mailto or tel address goes to the system's handler; everything else, and
// any new window, is refused.
NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture);

// True for a call addressed to a platform service rather than a command.
bool is_platform_call(std::string_view name);
// True when the page may make platform call `name`.
bool platform_call_allowed(std::string_view name);
// The error text a refused platform call answers.
std::string refused_platform_call_text(std::string_view name);

}  // namespace pm::app
