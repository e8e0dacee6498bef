/*
 * Forwards desktop requests to the platform layer, adding the address or path to open failures.
 */
#include "app/desktop.hpp"

#include "platform/linux/file_manager.hpp"

namespace pm::app {

Result<void> SystemDesktop::open_url(const std::string& url) {
  // Checked before the platform call, so no handler starts when URLs are disabled.
  if (!open_urls_) return fail("no desktop to open the address with");
  auto opened = platform::open_with_default_handler(url);
  if (!opened) return fail("cannot open " + url + ": " + opened.error());
  return {};
}

Result<void> SystemDesktop::open_path(const std::string& path) {
  auto opened = platform::open_path_with_default_handler(path);
  if (!opened) return fail("cannot open " + path + ": " + opened.error());
  return {};
}

// Unlike the open calls, passes the platform's result through unchanged.
Result<void> SystemDesktop::reveal(const std::string& path) { return platform::show_in_file_manager(path); }

}  // namespace pm::app
