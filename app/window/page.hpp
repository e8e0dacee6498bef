// The interface in the window: fills the generic web view's options with what
// is this application's. The page is served on the app origin
// (app::kAppOrigin) from the embedded asset table, with the interface's
// Content-Security-Policy; "/thumb/…" and "/card/…" on the same origin go to
// the picture routes (app/image_routes.hpp). The page's commands go to the
// bridge, which runs them off the main thread; its platform calls
// ("plugin:…") are checked against the granted list (app/app_config.hpp) and
// answered here. Navigation follows app::judge_navigation.
// Thread safety: main thread only; the options' callbacks are called as
// platform/gtk/webview.hpp says.
#pragma once
#include <gtk/gtk.h>

#include <string>

#include "app/bridge.hpp"
#include "platform/gtk/webview.hpp"

namespace pm::app {

// The web view options for the interface in `window`, keeping the web view's
// data in `data_dir` and its cache in `cache_dir`. `window` and `bridge` must
// outlive the web view.
gtk::WebViewOptions page_options(GtkWindow* window, Bridge& bridge, std::string data_dir, std::string cache_dir);

}  // namespace pm::app
