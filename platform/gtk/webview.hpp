// A WebKitGTK web view serving one page from one custom-scheme origin, and the
// page's only ways out of it. What the page is, what it may call and where it
// may go come from its owner, through WebViewOptions.
//
// - The origin's scheme (for "app://localhost" the scheme "app") is
//   registered secure and CORS-enabled, so module scripts load. GET and HEAD
//   requests of the origin go to `images` when `is_image_path` takes the path,
//   else to `assets`; every answer carries the Content-Security-Policy given
//   and "nosniff". Other methods are refused (405).
// - The script message handler "pm" with reply: a call {"cmd","args"} goes to
//   `invoke` (on the main thread; it must not run long work there) and is
//   answered with the envelope `invoke` replies, as JSON text.
// - Events: emit() passes name and payload as arguments of a function call
//   into the page (window.__pmEvent), never as script text.
// - Navigation is judged by `navigation`; new windows, file drops, the page's
//   alert/confirm boxes and keyboard zoom are refused.
// Thread safety: construct, load and destroy on the main thread; emit() and
// the reply and responder callbacks may be called from any thread; they reach
// the page on the main thread and are dropped once the view is gone.
#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pm::gtk {

struct SchemeRequest {
  std::string method;
  std::string path;   // "/thumb/42"
  std::string query;  // "s=1600&v=ab", without "?"
};

struct SchemeResponse {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request, from any thread, exactly once.
using Responder = std::function<void(SchemeResponse)>;

// What one navigation request of the page may do.
enum class Navigation { allow, open_outside, refuse };

struct WebViewOptions {
  std::string data_dir;   // local storage and the web view's other data
  std::string cache_dir;
  std::string origin;      // "app://localhost": its scheme is the one served
  std::string start_page;  // path on the origin, "/index.html"
  std::string content_security_policy;  // sent with every answer of the origin
  // One call of the page; `reply` gets the envelope, from any thread. Null
  // answers every call {"err":"no back end"}.
  std::function<void(std::string name, Json args, std::function<void(Json)> reply)> invoke;
  // The answer for a path of the origin, on the main thread; null answers 404.
  std::function<SchemeResponse(std::string_view path)> assets;
  // The paths `images` answers instead of `assets`; `images` is asked on the
  // main thread and may answer from any thread. Null `images` answers 404.
  std::function<bool(std::string_view path)> is_image_path;
  std::function<void(const SchemeRequest&, Responder)> images;
  // The verdict on navigating to `uri`; null refuses every navigation.
  std::function<Navigation(std::string_view uri, bool new_window, bool user_gesture)> navigation;
};

class WebView {
 public:
  explicit WebView(WebViewOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const;
  // Loads the start page (origin + start_page).
  void load_start_page();
  void emit(std::string_view name, const Json& payload);

  struct Live;

 private:
  std::shared_ptr<Live> live_;
};

}  // namespace pm::gtk
