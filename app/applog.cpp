#include "app/applog.hpp"

#include <cstdio>

namespace pm::app {
// Until the application log exists these lines go to standard error.
void log_info(std::string_view message) {
  std::fprintf(stderr, "INFO  %.*s\n", static_cast<int>(message.size()), message.data());
}
void log_error(std::string_view message) {
  std::fprintf(stderr, "ERROR %.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace pm::app
