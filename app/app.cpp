/*
 * Forwards events and desktop requests to two borrowed host objects, either of which may be null,
 * and publishes the application state once so that other threads can read it without taking the
 * lock.
 */
#include "app/app.hpp"

#include "app/state.hpp"

namespace pm::app {

App::App(EventSink* events, Desktop* desktop) : events_(events), desktop_(desktop) {}

App::~App() { shutdown(); }

void App::emit(std::string_view name, const Json& payload) const {
  if (events_) events_->emit(name, payload);
}

Result<void> App::open_url(const std::string& url) const {
  if (!desktop_) return fail("no desktop to open the address with");
  return desktop_->open_url(url);
}

Result<void> App::open_path(const std::string& path) const {
  if (!desktop_) return fail("no desktop to open " + path + " with");
  return desktop_->open_path(path);
}

Result<void> App::reveal(const std::string& path) const {
  if (!desktop_) return fail("no desktop to show " + path + " with");
  return desktop_->reveal(path);
}

AppState& App::manage(std::unique_ptr<AppState> state) {
  std::lock_guard lock(manage_mutex_);
  if (!state_) {
    state_ = std::move(state);
    // This release store pairs with the acquire load in state(), so a thread that sees the pointer
    // also sees the fully built object.
    state_ptr_.store(state_.get(), std::memory_order_release);
  }
  return *state_;
}

void App::shutdown() {
  if (auto* s = state()) s->shutdown();
}

}  // namespace pm::app
