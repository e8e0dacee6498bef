/*
 * Serves the page, its pictures, commands and events from one httplib server on loopback. A
 * request first passes the checks of Host and of token or cookie, then the first route whose
 * pattern matches, and the post-routing handler adds the security headers. Commands and pictures
 * are answered through callbacks, so their pool thread waits on a future; events go the other way,
 * from emit() into one queue per stream, which that stream's thread empties with next().
 * serve_http binds before it prints the port, and stops listening before it shuts the bridge down.
 */
#include "app/http_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/image_routes.hpp"

namespace pm::app {
namespace {

constexpr std::size_t kMaxBody = 16u << 20;
constexpr std::string_view kCookieName = "pm_token";
// Events a slow stream may fall behind by before it is dropped.
constexpr std::size_t kStreamBacklog = 10'000;

// getrandom may give fewer bytes than asked, so the loop goes on until all 32 are filled. Each
// byte becomes two digits, high half first: 0xaf gives "af".
std::string random_token() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: no safe token can exist
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Compares without an early exit, so timing tells nothing of the token.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths may answer at once: the token is always 64 digits long, so its length is no
  // secret.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes each ";"-separated piece of the header with its leading spaces cut. If the cookie comes
// twice, one matching copy is enough, and the walk goes on after a match.
bool cookie_matches(const std::string& header, std::string_view token) {
  std::string_view rest = header;
  bool ok = false;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > kCookieName.size() && part.starts_with(kCookieName) && part[kCookieName.size()] == '=')
      ok = same_secret(part.substr(kCookieName.size() + 1), token) || ok;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return ok;
}

std::string raw_query(const httplib::Request& req) {
  const std::size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain");
}

void send_media(httplib::Response& res, MediaResponse m) {
  res.status = m.status;
  std::string type;
  for (auto& [name, value] : m.headers) {
    // The page and its pictures share one origin: no CORS header at all.
    if (name.starts_with("Access-Control-")) continue;
    if (name == "Content-Type") type = value;
    else res.set_header(name, value);
  }
  if (type.empty()) res.body = std::move(m.body);
  else res.set_content(std::move(m.body), type);
}

// Turns a callback answer into a blocking one. The promise is shared because std::function needs a
// copyable callable. `start` must see that the callback runs exactly once: a second set_value
// would throw.
MediaResponse wait_for(const std::function<void(std::function<void(MediaResponse)>)>& start) {
  auto promise = std::make_shared<std::promise<MediaResponse>>();
  auto future = promise->get_future();
  start([promise](MediaResponse r) { promise->set_value(std::move(r)); });
  return future.get();
}

// Parameters and letter case do not count: "Application/JSON; charset=utf-8" is cut at ";" to 16
// characters and then matches.
bool is_json_type(const std::string& type) {
  std::string_view t = type;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.size() != 16) return false;
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

}  // namespace

// One reader's queue, guarded by the hub's mutex. Once `dropped` is set it stays set, and next()
// ends the stream even if chunks are left.
struct SseHub::Stream {
  std::deque<std::string> chunks;
  bool dropped = false;
};

struct SseHub::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  bool closed = false;
};

SseHub::SseHub() : impl_(std::make_unique<Impl>()) {}
SseHub::~SseHub() { close(); }

// Builds the chunk once, outside the lock, and copies it to each stream. The payload must dump to
// a single line, as a line break would end the data field.
void SseHub::emit(std::string_view name, const Json& payload) {
  std::string chunk = "event: ";
  chunk += name;
  chunk += "\ndata: ";
  chunk += dump_json(payload);
  chunk += "\n\n";
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->streams) {
      // A full queue marks the stream instead of blocking the sender, so one slow reader holds up
      // neither the job that emits nor the other streams.
      if (s->chunks.size() >= kStreamBacklog) s->dropped = true;
      else s->chunks.push_back(chunk);
    }
  }
  impl_->cv.notify_all();
}

void SseHub::close() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
}

std::shared_ptr<SseHub::Stream> SseHub::subscribe() {
  auto s = std::make_shared<Stream>();
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) s->dropped = true;
  else impl_->streams.push_back(s);
  return s;
}

void SseHub::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard lock(impl_->mutex);
  std::erase(impl_->streams, s);
}

std::optional<std::string> SseHub::next(Stream& s, int wait_ms) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                     [&] { return impl_->closed || s.dropped || !s.chunks.empty(); });
  if (impl_->closed || s.dropped) return std::nullopt;
  if (s.chunks.empty()) return std::string();
  std::string out = std::move(s.chunks.front());
  s.chunks.pop_front();
  return out;
}

int serve_http(Bridge& bridge, SseHub& hub, const HttpHostOptions& options) {
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_payload_max_length(kMaxBody);
  // Replies go out as separate writes (head, then body); with Nagle on, the
  // body waits for the browser's delayed ACK and every call costs ~40 ms.
  svr.set_tcp_nodelay(true);
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const std::string token = random_token();
  const std::string hosts[2] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  App& app = bridge.app();

  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != hosts[0] && host != hosts[1]) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The first visit has no cookie yet, so the token in the address is tested before the cookie.
    // The redirect to "/" then takes the token out of the address bar.
    if (req.path == "/" && req.has_param("token")) {
      if (req.method != "GET" || !same_secret(req.get_param_value("token"), token)) {
        forbid(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!cookie_matches(req.get_header_value("Cookie"), token)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", std::string(assets::kContentSecurityPolicy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
  });

  svr.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + req.get_header_value("Host")) return forbid(res);
    if (!is_json_type(req.get_header_value("Content-Type"))) {
      res.status = 415;
      res.set_content(dump_json(Json{{"err", "invalid request: Content-Type must be application/json"}}),
                      "application/json");
      return;
    }
    auto bad = [&](std::string text) {
      res.status = 400;
      res.set_content(dump_json(Json{{"err", std::move(text)}}), "application/json");
    };
    auto body = parse_json(req.body);
    if (!body) return bad("invalid JSON: " + body.error());
    if (!body->is_object()) return bad("invalid request: not a JSON object");
    const auto cmd = body->find("cmd");
    if (cmd == body->end() || !cmd->is_string()) return bad("invalid request: \"cmd\" must be a string");
    Json args = Json::object();
    std::vector<std::string> repeated;
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) return bad("invalid request: \"args\" must be an object");
      args = *it;
      // The parsed object cannot show that a key came twice, so repeated keys are looked for in
      // the raw body and go along with the arguments.
      repeated = repeated_json_keys(req.body, "/args");
    }
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    bridge.invoke(cmd->get<std::string>(), Payload{std::move(args), false, std::move(repeated)},
                  [promise](Json envelope) { promise->set_value(std::move(envelope)); });
    res.set_header("Cache-Control", "no-store");
    // The thread waits here for the bridge's callback. A command that fails still goes out with
    // status 200, the failure being in the envelope.
    res.set_content(dump_json(future.get()), "application/json");
  });

  svr.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto stream = hub.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, stream](std::size_t, httplib::DataSink& sink) {
          // Blocks for at most 15 seconds, so a quiet stream still writes now and then. When a
          // write fails, the false result ends the response and the release callback below
          // unsubscribes the stream.
          auto chunk = hub.next(*stream, 15'000);
          if (!chunk) {
            sink.done();
            return true;
          }
          // A comment on a quiet stream finds a reader that has gone.
          if (chunk->empty()) *chunk = ": keep-alive\n\n";
          return sink.write(chunk->data(), chunk->size());
        },
        [&hub, stream](bool) { hub.unsubscribe(stream); });
  });

  // Must be registered before the catch-all below, as httplib takes the first pattern that
  // matches. "/thumb" and "/thumb/5" match here, "/thumbs" does not.
  svr.Get(R"(/(thumb|card)(/.*)?)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string query = raw_query(req);
    send_media(res, wait_for([&](std::function<void(MediaResponse)> respond) {
                 serve_image(app, req.path, query, std::move(respond));
               }));
  });

  svr.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const assets::Asset* asset = options.pages ? options.pages->find(assets::lookup_path(req.path)) : nullptr;
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    auto bytes = assets::decompress(*asset);
    if (!bytes) {
      res.status = 500;
      res.set_content(bytes.error(), "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(*bytes), std::string(asset->content_type));
  });

  const std::string line = dump_json(Json{{"port", port}, {"token", token}}) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(options.out_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  // Watchers outlive this function (they block in read and sigwait), so
  // they reach the server through a shared record emptied when serving ends.
  struct StopState {
    std::mutex mutex;
    httplib::Server* svr = nullptr;
    SseHub* hub = nullptr;
  };
  auto stop_state = std::make_shared<StopState>();
  stop_state->svr = &svr;
  stop_state->hub = &hub;
  // The server ignores a stop that comes before it is listening, so an end
  // of input right after start-up would leave it serving for ever: wait for
  // it to listen, then stop it.
  auto stop = [stop_state] {
    for (;;) {
      {
        // The lock is held through stop(): serve_http must take it before it returns, so the
        // server cannot be destroyed during the call.
        std::lock_guard lock(stop_state->mutex);
        if (!stop_state->svr) return;
        // Closing the hub first wakes the streams waiting in next(); otherwise their pool threads
        // would hold up the end of listening by up to 15 seconds.
        stop_state->hub->close();
        if (stop_state->svr->is_running()) {
          stop_state->svr->stop();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (options.stop_fd >= 0) {
    std::thread([fd = options.stop_fd, stop] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      stop();
    }).detach();
  }
  // sigwait needs both signals blocked in every thread, so the caller must block them before it
  // starts any thread; otherwise their default action would end the process at once.
  std::thread([stop] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) stop();
  }).detach();

  svr.listen_after_bind();
  {
    // From here on a watcher that wakes late finds null and returns without touching the server or
    // the hub.
    std::lock_guard lock(stop_state->mutex);
    stop_state->svr = nullptr;
  }
  hub.close();
  if (options.before_shutdown) options.before_shutdown();
  bridge.shutdown();
  return 0;
}

}  // namespace pm::app
