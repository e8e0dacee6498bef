// The application handle: what commands and job threads reach besides their
// arguments. It sends events to the interface, holds the registered AppState
// (none until the setup hook registers it) and the desktop services of the
// host (the opener). One App lives for the whole process.
// Thread safety: every member may be used from any thread.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::app {

class AppState;

// Where events go: the window's page, the headless host's output, a test.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; must not block for long and never fails its caller.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// What the host's desktop can do for a command.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens a web address with the system's default handler.
  [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
  // Opens an existing file or folder (absolute) with the default handler
  // of its type: a folder in the file manager, a file in its program. A
  // desktop without handlers refuses.
  [[nodiscard]] virtual Result<void> open_path(const std::string& path) {
    return fail("no desktop to open " + path + " with");
  }
  // Shows an existing file or folder (absolute, canonical) selected in the
  // file manager. A desktop without one refuses.
  [[nodiscard]] virtual Result<void> reveal(const std::string& path) {
    return fail("no file manager to show " + path + " in");
  }
};

class App {
 public:
  // `events` and `desktop` must outlive the App; either may be null (events
  // are then dropped, opening fails).
  App(EventSink* events, Desktop* desktop);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void emit(std::string_view name, const Json& payload) const;
  [[nodiscard]] Result<void> open_url(const std::string& url) const;
  [[nodiscard]] Result<void> open_path(const std::string& path) const;
  [[nodiscard]] Result<void> reveal(const std::string& path) const;

  // Registers the shared state once; a second registration is discarded
  // and the registered state is answered.
  AppState& manage(std::unique_ptr<AppState> state);
  // The registered state, or null before the setup hook registered it.
  AppState* state() const { return state_ptr_.load(std::memory_order_acquire); }

  // Stops every job and joins its thread (process end).
  void shutdown();

 private:
  EventSink* events_;
  Desktop* desktop_;
  std::mutex manage_mutex_;
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> state_ptr_{nullptr};
};

}  // namespace pm::app
