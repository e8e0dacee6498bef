/*
 * Holds the built-in configuration as one compile-time constant and decides what the page may do:
 * where a navigation goes and which platform calls are granted. Both decisions compare against
 * fixed text, and whatever matches nothing is refused.
 */
#include "app/app_config.hpp"

#include <algorithm>

#include "app/app_info.hpp"

namespace pm::app {

const AppConfig& app_config() {
  static constexpr AppConfig kConfig{
      .product_name = kProductName,
      .version = kVersion,
      .identifier = kAppId,
      .package_name = "photo-marmix",
      .description = "Photo Marmix: one clean, verified photo library without losing an original",
      .window = {.label = "main", .title = kProductName, .width = 1100, .height = 720,
                 .min_width = 860, .min_height = 560},
      .start_page = "/index.html",
      .update_endpoint = PM_UPDATE_ENDPOINT,
      .update_public_key = PM_UPDATE_PUBLIC_KEY,
      .platform_calls = {"plugin:dialog|open", "plugin:dialog|save", "plugin:app|version",
                         "plugin:updater|check", "plugin:updater|download_and_install",
                         "plugin:resources|close", "plugin:process|restart"},
  };
  return kConfig;
}

NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  const bool own = uri.starts_with(kAppOrigin) && (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/');
  if (own) return new_window ? NavigationVerdict::refuse : NavigationVerdict::allow;
  if (!new_window || !user_gesture) return NavigationVerdict::refuse;
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    // An address that is only a scheme, such as "tel:", names nothing to open and ends in refusal.
    if (uri.size() <= scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      char c = uri[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (same) return NavigationVerdict::open_outside;
  }
  return NavigationVerdict::refuse;
}

bool is_platform_call(std::string_view name) { return name.starts_with("plugin:"); }

bool platform_call_allowed(std::string_view name) {
  const auto& calls = app_config().platform_calls;
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

std::string refused_platform_call_text(std::string_view name) {
  return "platform call `" + std::string(name) + "` is not allowed";
}

}  // namespace pm::app
