/*
 * Answers image requests: thumbnails through a queue served by worker threads, cards directly on
 * the caller's thread. The protocol handler settles bad addresses itself and otherwise stores the
 * responder with the file id and size, so a worker can answer later. Workers look up the file,
 * obtain the JPEG and map each outcome to a status. Cache headers are set when the response is
 * built, then weakened by a wrapper around the responder when the address carries no content
 * version.
 */
#include "app/schemes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/db/connection.hpp"
#include "core/base/sys.hpp"
#include "core/thumbs/thumbs.hpp"
#include "platform/image/platform_decode.hpp"

namespace pm::app {
namespace {

// 31536000 seconds is 365 days. The protocol handler compares header values with this same
// constant to find the ones it must weaken.
constexpr std::string_view kImmutable = "max-age=31536000, immutable";

}  // namespace

// Adapts the platform decoder to the renderer's callback, carrying over whether a codec was
// missing along with the error text.
thumbs::RenderContext thumbs_render_context() {
  thumbs::RenderContext ctx;
  ctx.platform = [](std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> orientation,
                    std::uint32_t px) -> std::expected<std::vector<std::uint8_t>, thumbs::PlatformFailure> {
    auto out = platform::platform_decode(bytes, orientation, px);
    if (out) return std::move(*out);
    return std::unexpected(thumbs::PlatformFailure{out.error().codec_missing, std::move(out.error().text)});
  };
  return ctx;
}

namespace {

std::optional<std::string> read_card(const std::filesystem::path& path) {
  return io::read_regular_file(path.c_str());
}

}  // namespace

// Only a 200 may be stored. Errors are "no-store", so a retry after a 503 reaches the handler
// again instead of a cached failure.
MediaResponse media_response(int status, std::string body) {
  MediaResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (status == 200) {
    r.headers.emplace_back("Content-Type", "image/jpeg");
    r.headers.emplace_back("Cache-Control", std::string(kImmutable));
  } else {
    r.headers.emplace_back("Cache-Control", "no-store");
    if (status == 415) r.headers.emplace_back("Content-Type", "application/json");
  }
  r.body = std::move(body);
  return r;
}

// Even a successful card is "no-store", unlike a thumbnail, so each view reads the file anew.
MediaResponse card_response(int status, std::string body) {
  MediaResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
  if (status == 200) r.headers.emplace_back("Content-Type", "image/png");
  r.body = std::move(body);
  return r;
}

// With 400 waiting and the default cap, the new request makes 401 and the one at the front leaves.
// The new request is added before trimming, so a cap of 0 would push out that request itself.
void enqueue_thumb_request(ThumbQueue& queue, MediaRequest r, std::size_t cap) {
  std::vector<MediaRequest> evicted;
  {
    std::lock_guard lock(queue.mutex());
    auto& q = queue.requests();
    q.push_back(std::move(r));
    while (q.size() > cap) {
      evicted.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  queue.wakeup().notify_one();
  // Answered outside the lock: a responder may take its time.
  for (auto& e : evicted)
    if (e.respond) e.respond(media_response(503));
}

// Closing does not discard what waits: requests are still handed out until the queue is empty, and
// only then does the caller get none.
std::optional<MediaRequest> take_newest(ThumbQueue& queue) {
  std::unique_lock lock(queue.mutex());
  auto& q = queue.requests();
  queue.wakeup().wait(lock, [&] { return !q.empty() || queue.closed_locked(); });
  if (q.empty()) return std::nullopt;
  MediaRequest r = std::move(q.back());
  q.pop_back();
  return r;
}

void thumb_protocol_handler(App& app, std::string_view path, std::string_view query,
                            std::function<void(MediaResponse)> respond) {
  AppState* state = app.state();
  if (!state) {
    respond(MediaResponse{503, {}, {}});
    return;
  }
  const auto id = parse_thumb_file_id(path);
  if (!id) {
    respond(media_response(404));
    return;
  }
  // Only an address that names the content may be kept for good.
  if (!has_content_version(query)) {
    // The wrapper has to be in place before the responder moves into the queue. It changes only
    // the long-lived value, so a 404 or 503 passing through keeps its "no-store".
    respond = [inner = std::move(respond)](MediaResponse r) {
      for (auto& [name, value] : r.headers)
        if (name == "Cache-Control" && value == kImmutable) value = "no-cache";
      inner(std::move(r));
    };
  }
  if (state->thumb_queue->closed()) {
    respond(media_response(503));
    return;
  }
  enqueue_thumb_request(*state->thumb_queue, MediaRequest{std::move(respond), *id, parse_thumb_size(query)});
}

// A name that does not parse and a file that cannot be read both give 404.
MediaResponse card_protocol_handler(std::string_view path, const std::filesystem::path& folder) {
  const auto name = parse_card_name(path);
  if (!name) return card_response(404);
  auto bytes = read_card(folder / std::string(*name));
  if (!bytes) return card_response(404);
  return card_response(200, std::move(*bytes));
}

// The paths and roots are copied and the queue is shared, so the loop never needs to touch
// AppState.
MediaWorkerInit media_worker_init(const AppState& s) {
  return MediaWorkerInit{s.data_roots, s.db_path, s.thumb_roots, s.thumb_queue};
}

// The connection, zip cache and render context belong to this one worker and last across requests.
// Every branch below answers once and then moves on to the next request, so one failure does not
// end the worker.
void media_worker_loop(const MediaWorkerInit& init) {
  const WritableRoots& cache = init.thumb_roots;
  std::optional<db::JobDatabase> db;
  thumbs::ZipArchiveCache zips;
  const thumbs::RenderContext ctx = thumbs_render_context();
  while (auto request = take_newest(*init.queue)) {
    auto answer = [&](MediaResponse r) {
      if (request->respond) request->respond(std::move(r));
    };
    if (!db) {
      // Opened on the first request rather than at thread start. A failure leaves `db` empty, so
      // the next request tries again.
      auto opened = db::open_job_database(init.db_roots, init.db_path);
      if (!opened) {
        answer(media_response(503));
        continue;
      }
      (void)opened->exec("PRAGMA cache_size=-16384");
      (void)opened->exec("PRAGMA shrink_memory");
      // A negative cache_size is in KiB, so each worker's page cache is limited to 16 MiB. Both
      // settings only save memory, so their failure is ignored.
      db.emplace(std::move(*opened));
    }
    // The outer result is the database's failure, answered 500; an empty inner value means there
    // is no such file, answered 404.
    auto src = thumbs::load_file_location(*db, request->file_id);
    if (!src) {
      answer(media_response(500));
      continue;
    }
    if (!*src || !thumbs::valid_content_id((*src)->cid)) {
      answer(media_response(404));
      continue;
    }
    // An error with a cause becomes 415 and names the cause's code in the JSON; one without a
    // cause is a plain 500. The code is inserted unescaped, so it must not contain quotes or
    // backslashes.
    auto jpeg = thumbs::thumb_bytes(cache, **src, request->size, zips, ctx);
    if (jpeg) {
      answer(media_response(200, std::string(jpeg->begin(), jpeg->end())));
    } else if (jpeg.error().cause) {
      answer(media_response(415, std::string(R"({"unavailable":")") + thumbs::thumb_error_code(*jpeg.error().cause) +
                                     "\"}"));
    } else {
      answer(media_response(500));
    }
  }
}

}  // namespace pm::app
