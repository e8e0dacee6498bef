// Logging entry used by the application layer.
#pragma once
#include <string_view>

namespace pm::app {
void log_info(std::string_view message);
void log_error(std::string_view message);
}  // namespace pm::app
