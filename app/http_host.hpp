// The loopback HTTP transport of the headless host, for browser tests.
//
// Binds 127.0.0.1 on a free port and prints one JSON line
// {"port":N,"token":"<64 hex>"} before serving. The token is fresh random
// 256 bits; `GET /?token=…` sets it as an HttpOnly, SameSite=Strict cookie,
// and every other request needs that cookie (compared in constant time).
// Every request needs Host "127.0.0.1:PORT" or "localhost:PORT", which
// defeats DNS rebinding; POST /invoke also needs the page's own Origin,
// Content-Type application/json and a body of at most 16 MiB. Refusals are
// 403 (415 for another content type, 413 for a larger body). No CORS header
// is ever sent.
//
// Routes: POST /invoke ({"cmd","args"} answered {"ok"} or {"err"} through
// the bridge), GET /events (server-sent events, each named after the event,
// the payload as JSON data), GET /thumb/{id}, GET /card/{name}, and the
// interface from the embedded asset table, the window's own, under the same
// strict Content-Security-Policy.
// Serving ends at end of standard input or on SIGTERM/SIGINT; the bridge is
// then shut down (jobs cancelled, threads joined).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/assets/assets.hpp"
#include "app/bridge.hpp"

namespace pm::app {

// Server-sent events to every connected /events stream.
class SseHub : public EventSink {
 public:
  SseHub();
  ~SseHub() override;
  void emit(std::string_view name, const Json& payload) override;
  // Ends every stream and refuses new ones.
  void close();

  struct Stream;
  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& s);
  // The next chunk for `s`, waiting up to `wait_ms`; empty on time-out;
  // none once the hub is closed.
  std::optional<std::string> next(Stream& s, int wait_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpHostOptions {
  // The interface's pages; null serves none.
  const assets::Table* pages = nullptr;
  // Where the port line goes.
  int out_fd = 1;
  // Where end of input stops serving (-1: only signals or stop()).
  int stop_fd = 0;
  // Runs when serving has ended, before the bridge shuts down (to end work
  // that would otherwise hold the shut-down up).
  std::function<void()> before_shutdown;
};

// Serves until stopped; returns the exit status (0, or 1 when the port
// could not be bound). `hub` must be the event sink of `bridge`.
int serve_http(Bridge& bridge, SseHub& hub, const HttpHostOptions& options);

}  // namespace pm::app
