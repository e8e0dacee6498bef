// Fixed facts about the application.
#pragma once
#include <string_view>

namespace pm::app {
inline constexpr std::string_view kProductName = "Photo Marmix";
inline constexpr std::string_view kVersion = "0.9.1";
inline constexpr std::string_view kAppId = "net.veldane.photomarmix";
}  // namespace pm::app
