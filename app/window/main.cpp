// photo-marmix: the desktop application. The same start-up as the headless
// host (crash logging, the command table, the setup hook), then one GTK
// window showing the embedded interface until the window closes.
// Built a second time, with PM_WINDOW_CHECK_HOOK defined, as the tests' own
// photo-marmix-check, which carries the test hook of app/window/check_hook.hpp.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/crash.hpp"
#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "app/update_calls.hpp"
#include "app/window/page.hpp"
#include "core/base/log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/webview.hpp"
#ifdef PM_WINDOW_CHECK_HOOK
#include "app/window/check_hook.hpp"
#endif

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

}  // namespace

int main(int argc, char** argv) {
  pm::app::crash::install();
  signal(SIGPIPE, SIG_IGN);
  const pm::app::AppConfig& config = pm::app::app_config();

#ifdef PM_WINDOW_CHECK_HOOK
  auto check = pm::app::WindowCheck::from_environment();
  if (!check) {
    std::fprintf(stderr, "%s\n", check.error().c_str());
    return 2;
  }
#endif

  PageEvents page;
  pm::app::SystemDesktop desktop(/*open_urls=*/true);
  pm::app::CommandTable commands = pm::app::all_commands();
  std::shared_ptr<pm::app::Updater> updater;
  if (auto settings = pm::app::build_update_settings(); settings) {
    // A restart closes the window as the person would, so the same orderly
    // end runs before the new version starts.
    updater = std::make_shared<pm::app::Updater>(std::move(*settings), [] {
      pm::gtk::post([] {
        if (GApplication* app = g_application_get_default()) g_application_quit(app);
      });
      return Result<void>();
    });
    pm::app::add_update_calls(commands, updater);
  } else {
    pm::log_line("WARN", "updates are off: " + settings.error());
  }
  pm::app::Bridge bridge(&page, &desktop, std::move(commands));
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
        web = std::make_unique<pm::gtk::WebView>(
            pm::app::page_options(window, bridge, (*data / std::string(pm::app::kWebViewFolder)).string(),
                                  (pm::app::cache_folder_path() / std::string(pm::app::kWebViewFolder)).string()));
        gtk_container_add(GTK_CONTAINER(window), web->widget());
#ifdef PM_WINDOW_CHECK_HOOK
        if (*check) (*check)->attach(window, web->widget(), bridge.app());
#endif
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
  if (updater) updater->cancel();
  bridge.shutdown();
  page.attach(nullptr);
  pm::gtk::drain();
  web.reset();
  pm::gtk::drain();
#ifdef PM_WINDOW_CHECK_HOOK
  if (*check && status == 0) status = (*check)->status();
#endif
  if (updater && status == 0) pm::app::restart_if_asked(*updater, argc, argv);
  return status;
}
