// The web view that shows the interface, and the page's only ways out of it.
//
// - The app scheme: "app://localhost/…" serves the embedded asset table with
//   the Content-Security-Policy header; "/thumb/…" and "/card/…" on the same
//   origin go to the image handler (app/image_routes.hpp). The scheme is registered secure and
//   CORS-enabled, so module scripts load.
// - The script message handler "pm" with reply: a call {"cmd","args"} is
//   answered {"ok":VALUE} or {"err":"exact text"} (as JSON text). Commands go
//   to `invoke` (which must not run them on the main thread); platform calls
//   ("plugin:…") are checked against the granted list and answered here.
// - Events: emit() passes name and payload as arguments of a function call
//   into the page (window.__pmEvent), never as script text.
// - Navigation stays on the app origin; new windows, file drops, the page's
//   alert/confirm boxes and keyboard zoom are refused.
// Thread safety: construct, load and destroy on the main thread; emit() and
// the reply and responder callbacks may be called from any thread; they reach
// the page on the main thread and are dropped once the view is gone.
#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/base/json.hpp"

namespace pm::gtk {

inline constexpr const char* kAppOrigin = "app://localhost";  // as app::kAppOrigin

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

struct WebViewOptions {
  std::string data_dir;   // local storage and the web view's other data
  std::string cache_dir;
  // One command call; `reply` gets the envelope, from any thread.
  std::function<void(std::string name, Json args, std::function<void(Json)> reply)> invoke;
  // The /thumb and /card requests; null answers 404.
  std::function<void(const SchemeRequest&, Responder)> images;
};

class WebView : public app::EventSink {
 public:
  WebView(GtkWindow* window, WebViewOptions options);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const;
  // Loads the start page ("app://localhost/index.html").
  void load_start_page();
  void emit(std::string_view name, const Json& payload) override;

  struct Live;

 private:
  std::shared_ptr<Live> live_;
};

}  // namespace pm::gtk
