// The desktop services of a real session for commands (app::Desktop): web
// addresses and paths open with their default handlers, paths show in the
// file manager. The window and the headless host share it; the host never
// starts a browser (tests and scripts drive it), so it is made with
// open_urls false, while it opens and shows paths as the window does (its
// tests point the session's handlers at recording stand-ins).
// Thread safety: both calls may run on any thread at once.
#pragma once
#include "app/app.hpp"

namespace pm::app {

class SystemDesktop : public Desktop {
 public:
  explicit SystemDesktop(bool open_urls) : open_urls_(open_urls) {}
  [[nodiscard]] Result<void> open_url(const std::string& url) override;
  [[nodiscard]] Result<void> open_path(const std::string& path) override;
  [[nodiscard]] Result<void> reveal(const std::string& path) override;

 private:
  const bool open_urls_;
};

}  // namespace pm::app
