// The stdio transport of the headless host. One JSON object per input line,
//   {"id":N,"cmd":"name","args":{…}}
// answered by one line, {"id":N,"ok":VALUE} or {"id":N,"err":"text"}; events
// go out as {"event":NAME,"payload":{…}}. Every line is written whole with
// write(2) (nothing waits in a buffer) and lines of different threads never
// interleave.
//
// Calls go to the bridge's dispatcher (synchronous commands in arrival order
// on its command thread, asynchronous ones on its pool); malformed requests
// are answered from the command thread as well, so replies to synchronous
// calls keep the order of the requests. At end of input the calls already
// read are answered, then the bridge cancels running jobs and joins every
// thread, and serving returns 0.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "core/base/json.hpp"

namespace pm::app {

// Longest input line taken; a longer one is answered with an error.
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;

// Writes whole lines to a file descriptor (borrowed). Thread-safe. Once the
// reader has gone (EPIPE) further lines are dropped.
class LineWriter : public EventSink {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write_line(const Json& value);
  void emit(std::string_view name, const Json& payload) override;

 private:
  std::mutex mutex_;
  int fd_;
  bool gone_ = false;
};

// Reads requests from `in_fd` until end of input and answers them through
// `out` with the commands of `bridge`, which `out` should also be the event
// sink of. At end of input every call read is answered, then the bridge is
// shut down. Returns the exit status, 0.
int serve_stdio(int in_fd, LineWriter& out, Bridge& bridge);

}  // namespace pm::app
