// photo-marmix: the desktop application. The same start-up as the headless
// host (crash logging, the command table, the setup hook), then one GTK
// window showing the embedded interface until the window closes.
//
// PM_WINDOW_CHECK=FILE (tests only) adds the script in FILE to the page and
// prints what it posts to "pmcheck", one JSON line each, on standard output;
// the script may ask for an event, the window's size or the end of the run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/crash.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/webview.hpp"

namespace {

using pm::Json;
using pm::Result;

// Events go to the page once the web view exists; before that (and after it
// is gone) they are dropped, as for a page that is not listening.
class PageEvents : public pm::app::EventSink {
 public:
  void attach(pm::gtk::WebView* view) { view_.store(view, std::memory_order_release); }
  void emit(std::string_view name, const Json& payload) override {
    if (auto* v = view_.load(std::memory_order_acquire)) v->emit(name, payload);
  }

 private:
  std::atomic<pm::gtk::WebView*> view_{nullptr};
};

class GioDesktop : public pm::app::Desktop {
 public:
  Result<void> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no handler for the address";
    g_clear_error(&error);
    return pm::fail("cannot open " + url + ": " + text);
  }
};

void print_line(const Json& value) {
  const std::string line = pm::dump_json(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The test hook's side: what the check script may ask of the host.
struct Check {
  std::string script;
  int status = 0;
  GtkWindow* window = nullptr;

  void on_message(const Json& m, pm::app::App& app) {
    if (!m.is_object()) return;
    if (m.contains("print")) print_line(m["print"]);
    if (m.contains("emit") && m["emit"].is_object())
      app.emit(m["emit"].value("name", ""), m["emit"].contains("payload") ? m["emit"]["payload"] : Json());
    if (m.contains("resize") && m["resize"].is_array() && m["resize"].size() == 2 && window)
      gtk_window_resize(window, m["resize"][0].get<int>(), m["resize"][1].get<int>());
    if (m.contains("window_size") && window) {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      print_line(Json{{"window_size", {w, h}}});
    }
    if (m.contains("quit")) {
      status = m["quit"].is_number_integer() ? m["quit"].get<int>() : 0;
      g_application_quit(g_application_get_default());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  pm::app::crash::install();
  signal(SIGPIPE, SIG_IGN);
  const pm::app::AppConfig& config = pm::app::app_config();

  std::unique_ptr<Check> check;
  if (const char* path = std::getenv("PM_WINDOW_CHECK"); path && *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read the check script %s\n", path);
      return 2;
    }
    check = std::make_unique<Check>();
    check->script = ss.str();
  }

  PageEvents page;
  GioDesktop desktop;
  pm::app::Bridge bridge(&page, &desktop, pm::app::all_commands());
  std::unique_ptr<pm::gtk::WebView> web;

  const pm::gtk::WindowSpec spec{std::string(config.identifier), std::string(config.window.title),
                                 config.window.width, config.window.height, config.window.min_width,
                                 config.window.min_height};
  int status = pm::gtk::run_app(
      spec,
      [&](GtkApplication*, GtkWindow* window) -> int {
        auto data = pm::app::data_folder_path();
        if (!data) {
          std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                       data.error().c_str());
          return 1;
        }
        pm::gtk::WebViewOptions options;
        options.data_dir = (*data / std::string(pm::app::kWebViewFolder)).string();
        options.cache_dir = (pm::app::cache_folder_path() / std::string(pm::app::kWebViewFolder)).string();
        options.invoke = [&bridge](std::string name, Json args, std::function<void(Json)> reply) {
          bridge.invoke(std::move(name), pm::app::Payload{std::move(args)}, std::move(reply));
        };
        // The thumb and card handlers join here once they exist; until then
        // those addresses answer 404.
        options.images = nullptr;
        if (check) {
          check->window = window;
          options.check_script = check->script;
          options.on_check_message = [&](const Json& m) { check->on_message(m, bridge.app()); };
          g_timeout_add_seconds(
              90,
              [](gpointer data) -> gboolean {
                print_line(Json{{"timeout", true}});
                static_cast<Check*>(data)->status = 3;
                g_application_quit(g_application_get_default());
                return G_SOURCE_REMOVE;
              },
              check.get());
        }
        web = std::make_unique<pm::gtk::WebView>(window, std::move(options));
        gtk_container_add(GTK_CONTAINER(window), web->widget());
        page.attach(web.get());
        // The window exists before the setup hook runs; the page loads after
        // it, so its first calls find the state registered.
        if (auto setup = pm::app::setup_app_state(bridge.app()); !setup) {
          const std::string text = "Failed to setup app: error encountered during setup hook: " + setup.error();
          pm::log_line("PANIC", text);
          std::fprintf(stderr, "%s\n", text.c_str());
          return 1;
        }
        web->load_start_page();
        return 0;
      },
      argc, argv);

  // Finish the calls in flight and stop every job before the view goes:
  // their replies and events are then dropped on the main thread.
  bridge.shutdown();
  page.attach(nullptr);
  pm::gtk::drain();
  web.reset();
  pm::gtk::drain();
  if (check && status == 0) status = check->status;
  return status;
}
