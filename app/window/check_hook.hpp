// The window's test hook, compiled only into photo-marmix-check (the tests'
// and benchmarks' build of the window), never into the shipped photo-marmix:
// PM_WINDOW_CHECK=FILE adds the script in FILE to the page and prints what it
// posts to "pmcheck", one JSON line each, on standard output. The script may
// ask for an event, the window's size, a resize, a hold on scans (as pm-host's
// `hold_scans`) or the end of the run; a run
// that outlasts 90 s ends with status 3.
// Thread safety: main thread only.
#pragma once
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::app {

class WindowCheck {
 public:
  // The hook the environment asks for: none when PM_WINDOW_CHECK is unset or
  // empty; fails when its file cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<WindowCheck>> from_environment();

  // Adds the script and its message handler to `view` (a WebKitWebView not
  // yet loaded) and starts the time limit. `window` and `app` serve the
  // script's requests; the hook, `window` and `app` must outlive the view.
  void attach(GtkWindow* window, GtkWidget* view, App& app);

  // The status the script asked to end with (3 after the time limit).
  int status() const { return status_; }

  void on_message(const Json& m);

 private:
  std::string script_;
  int status_ = 0;
  GtkWindow* window_ = nullptr;
  App* app_ = nullptr;
  std::shared_ptr<ScanGate> gate_ = std::make_shared<ScanGate>();
};

}  // namespace pm::app
