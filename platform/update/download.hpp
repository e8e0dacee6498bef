// HTTPS transfers for the update service, on libcurl.
//
// Only https is spoken: the address, and every redirect, must be https, and
// the server's certificate and host name are checked (against the system's
// store, or `ca_file` when a test brings its own authority). A transfer
// that receives nothing for `stall` ends as stalled, so a server that stops
// answering cannot hold an update open for ever. Bodies are bounded: a body
// past its limit ends the transfer (before any byte when the server
// announces the length).
// Thread safety: every function may run on any thread; callbacks run on the
// calling thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/base/result.hpp"

namespace pm::platform::update {

struct TransferOptions {
  std::optional<std::string> ca_file;  // a PEM file of trusted authorities
  std::chrono::seconds stall{30};
  std::chrono::seconds connect{30};
  // Checked between pieces; set, the transfer ends as cancelled.
  const std::atomic<bool>* stop = nullptr;
};

// Receives a body as it streams.
struct BodySink {
  // Once, before the first piece: the announced length, if any.
  std::function<void(std::optional<std::uint64_t>)> started;
  // Each piece in order; a failure ends the transfer with that text.
  std::function<Result<void>(std::span<const std::uint8_t>)> piece;
};

// GETs `url` and streams a 200 answer's body (at most `max_bytes`) into
// `sink`. Fails with the reason: not https, the transfer's own error, a
// status other than 200, the limit passed, the sink's failure, a stop.
[[nodiscard]] Result<void> get(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                               const BodySink& sink);

// GETs `url` whole (at most `max_bytes`).
[[nodiscard]] Result<std::string> get_text(const std::string& url, const TransferOptions& options,
                                           std::uint64_t max_bytes);

}  // namespace pm::platform::update
