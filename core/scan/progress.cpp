/*
 * Holds the texts and totals a running scan publishes and turns them, with its counters, into a
 * snapshot, a time estimate and JSON. Source text and totals each have their own mutex, while the
 * counters are read as atomics. The estimate and the JSON work from the snapshot alone, so they
 * agree on its numbers.
 */
#include "core/scan/progress.hpp"

namespace pm {

void ScanToken::set_current_source(std::string text) {
  std::lock_guard lock(source_mutex_);
  current_source_ = std::move(text);
}

std::string ScanToken::current_source() const {
  std::lock_guard lock(source_mutex_);
  return current_source_;
}

void ScanToken::set_totals(std::uint64_t files_total, std::uint64_t bytes_total) {
  // Both totals change under one lock, so a reader gets neither or a matching pair.
  std::lock_guard lock(totals_mutex_);
  totals_ = std::pair{files_total, bytes_total};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ScanToken::totals() const {
  std::lock_guard lock(totals_mutex_);
  return totals_;
}

ScanSnapshot snapshot_scan_progress(const ScanToken& token, ScanToken::Clock::time_point now) {
  ScanSnapshot s;
  if (auto t = token.totals()) {
    s.files_total = t->first;
    s.bytes_total = t->second;
  }
  s.current_source = token.current_source();
  // Relaxed loads: each counter is read by itself, so together they may not show one exact
  // instant.
  s.files_seen = token.files_seen.load(std::memory_order_relaxed);
  s.files_read = token.files_read.load(std::memory_order_relaxed);
  s.bytes_seen = token.bytes_seen.load(std::memory_order_relaxed);
  s.bytes_read = token.bytes_read.load(std::memory_order_relaxed);
  if (now > token.start()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - token.start()).count();
    s.elapsed_secs = static_cast<double>(ns / 1'000'000'000) +
                     static_cast<double>(ns % 1'000'000'000) / 1e9;
  }
  s.read_rate = s.elapsed_secs > 0 ? static_cast<double>(s.bytes_read) / s.elapsed_secs : 0.0;
  return s;
}

// Unseen bytes divided by the read rate: 1,000 total, 400 seen and 200 read in 10 seconds give 600
// / 20 = 30 seconds. The total must not be below the bytes seen, or the unsigned subtraction would
// wrap.
std::optional<double> scan_eta_secs(const ScanSnapshot& s) {
  if (!s.bytes_total || s.elapsed_secs < 2.0 || !(s.read_rate > 0) || *s.bytes_total < s.bytes_seen)
    return std::nullopt;
  return static_cast<double>(*s.bytes_total - s.bytes_seen) / s.read_rate;
}

Json scan_progress_json(const ScanSnapshot& s) {
  Json j = Json::object();
  j["files_seen"] = s.files_seen;
  j["files_read"] = s.files_read;
  j["bytes_seen"] = s.bytes_seen;
  j["bytes_read"] = s.bytes_read;
  j["current_source"] = s.current_source;
  j["elapsed_secs"] = s.elapsed_secs;
  j["read_rate"] = s.read_rate;
  j["files_total"] = s.files_total ? Json(*s.files_total) : Json();
  j["bytes_total"] = s.bytes_total ? Json(*s.bytes_total) : Json();
  const auto eta = scan_eta_secs(s);
  j["eta_secs"] = eta ? Json(*eta) : Json();
  return j;
}

}  // namespace pm
