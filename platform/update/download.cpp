/*
 * Fetches an https address with libcurl and streams the body to a sink, or collects it into a
 * string. One state object per call is handed to the write and progress callbacks, which run
 * inside curl_easy_perform(); they check status, size and cancellation and leave their reason in
 * it when they end the transfer. After the transfer that reason is looked at first, then libcurl's
 * own result, then the status.
 */
#include "platform/update/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace pm::platform::update {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  long status = 0;
  std::optional<std::string> failure;  // why the transfer was ended from here
};

// Announces the body once, however often it is called. libcurl reports an unknown length as -1,
// which reaches the sink as an empty optional.
void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.sink->started)
    t.sink->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200) {
    t.failure = fmt::format("the server answered with status {}", t.status);
    return CURL_WRITEFUNC_ERROR;
  }
  start(t);
  // Written as a subtraction because received + n could overflow; received never exceeds
  // max_bytes, so the difference cannot wrap. With a limit of 100 and 90 received, a piece of 10
  // passes and one of 11 ends the transfer.
  if (n > t.max_bytes - t.received) {
    t.failure = fmt::format("the answer is larger than {} bytes", t.max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  if (t.sink->piece) {
    auto r = t.sink->piece({reinterpret_cast<const std::uint8_t*>(data), n});
    if (!r) {
      t.failure = std::move(r.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop && t.stop->load(std::memory_order_relaxed)) {
    t.failure = "the download was cancelled";
    // A value other than 0 makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> get(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                 const BodySink& sink) {
  if (!is_https(url)) return fail(fmt::format("only https addresses are allowed: {}", url));
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // Global start-up runs once per process even when several threads arrive together. Its result is
  // kept, so after a failure later calls fail as well.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(fmt::format("libcurl could not start: {}", curl_easy_strerror(global)));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("libcurl could not make a transfer");
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.stop = options.stop;
  t.max_bytes = max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 byte per second above, this ends a transfer that stays below that
  // speed for the whole stall time. It does not bound the total time, so a slow but steady
  // download can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "photo-marmix-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default, and without this line on_progress() would not run and a
  // stop request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  // Comes before the checks of rc, because for a transfer ended by a callback libcurl only knows a
  // general write or abort error.
  if (t.failure) return fail(std::move(*t.failure));
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(fmt::format("the answer is larger than {} bytes", max_bytes));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(fmt::format("the server stalled: nothing arrived for {} s ({})", options.stall.count(), url));
  if (rc != CURLE_OK)
    return fail(fmt::format("{} ({}): {}", curl_easy_strerror(rc), url, error[0] ? error : "no detail"));
  // An answer without a body does not reach on_write(), so the status has to be read and checked
  // here as well.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200) return fail(fmt::format("the server answered with status {}", t.status));
  // For an empty 200 answer this is the call that tells the sink the transfer started; otherwise
  // it does nothing.
  start(t);
  return {};
}

Result<std::string> get_text(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes) {
  std::string body;
  // `started` stays empty, which start() allows for. On failure the part of the body collected so
  // far is dropped.
  BodySink sink{.started = {}, .piece = [&](std::span<const std::uint8_t> p) -> Result<void> {
                  body.append(reinterpret_cast<const char*>(p.data()), p.size());
                  return {};
                }};
  if (auto r = get(url, options, max_bytes, sink); !r) return fail(std::move(r.error()));
  return body;
}

}  // namespace pm::platform::update
