// The transport-neutral entry of the back end: a transport (the window's
// message handler, the headless host's stdio or HTTP) hands each call to
// invoke() and forwards the reply envelope; events leave through the sink the
// transport gave. Replies are {"ok":VALUE} or {"err":"exact text"} on every
// transport.
// Thread safety: invoke() may be called from any thread; replies and events
// arrive on dispatcher and job threads, and a GUI transport moves them to its
// main thread itself.
#pragma once
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"

namespace pm::app {

// {"ok":VALUE} or {"err":TEXT}.
Json reply_envelope(const Result<Json>& reply);

class Bridge {
 public:
  // `events` and `desktop` must outlive the bridge (either may be null).
  Bridge(EventSink* events, Desktop* desktop, CommandTable table, unsigned async_threads = 0);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  App& app() { return app_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // One call; `reply` gets exactly one envelope.
  void invoke(std::string name, Payload args, std::function<void(Json)> reply);
  // One call, waiting for its reply (unwrapped).
  Result<Json> call(std::string name, Json args) { return dispatcher_.call(std::move(name), std::move(args)); }

  // Finishes queued calls, then cancels running jobs and joins every thread.
  void shutdown();

 private:
  App app_;
  Dispatcher dispatcher_;
};

}  // namespace pm::app
