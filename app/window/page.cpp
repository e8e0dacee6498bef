/*
 * Fills the web view's options with callbacks that join the page to the application. A call from
 * the page enters through `invoke`, which splits platform names from commands; both answer through
 * the same reply function. Page files and pictures come back by separate routes, each turned into
 * a SchemeResponse. Nothing here keeps state: the callbacks work on the window and bridge they
 * captured.
 */
#include "app/window/page.hpp"

#include <utility>

#include "app/app_config.hpp"
#include "app/assets/assets.hpp"
#include "app/image_routes.hpp"
#include "app/update_calls.hpp"
#include "core/base/log.hpp"
#include "platform/gtk/dialogs.hpp"

namespace pm::app {
namespace {

// Decompresses the asset on each request. An unknown path gives 404; a failed decompression gives
// 500, with the detail going to the log and not to the page.
gtk::SchemeResponse serve_asset(std::string_view path) {
  const auto* asset = assets::embedded().find(assets::lookup_path(path));
  if (!asset) return {404, "text/plain", "not found", {}};
  auto bytes = assets::decompress(*asset);
  if (!bytes) {
    log_line("ERROR", bytes.error());
    return {500, "text/plain", "damaged asset", {}};
  }
  return {200, std::string(asset->content_type), std::move(*bytes), {}};
}

// A picture answer in the web view's form: the type travels on its own.
gtk::SchemeResponse scheme_response(MediaResponse m) {
  gtk::SchemeResponse r;
  r.status = m.status;
  r.body = std::move(m.body);
  for (auto& [name, value] : m.headers) {
    // The match is exact and case-sensitive: "Content-Type" fills content_type, while any other
    // spelling stays among the headers.
    if (name == "Content-Type") r.content_type = std::move(value);
    else r.headers.emplace_back(std::move(name), std::move(value));
  }
  return r;
}

// Runs on the main thread, where the dialogs must open. The update calls
// wait on the network, so they go to the bridge's threads instead.
void platform_call(GtkWindow* window, Bridge& bridge, std::string name, Json args, std::function<void(Json)> reply) {
  // The granted list is consulted before any branch, so a handler below cannot answer a name that
  // is not granted. The last line refuses a granted name that has no handler here.
  if (!platform_call_allowed(name)) return reply(Json{{"err", refused_platform_call_text(name)}});
  if (name == "plugin:app|version") return reply(Json{{"ok", std::string(app_config().version)}});
  if (is_update_call(name)) return bridge.invoke(std::move(name), Payload{std::move(args)}, std::move(reply));
  const Json options = args.is_object() && args.contains("options") ? args["options"] : Json::object();
  // Copies `reply` rather than moving it, because the final refusal still needs it when neither
  // dialog matches.
  auto done = [reply](Result<Json> r) { reply(reply_envelope(r)); };
  if (name == "plugin:dialog|open") return gtk::open_dialog(window, options, done);
  if (name == "plugin:dialog|save") return gtk::save_dialog(window, options, done);
  reply(Json{{"err", refused_platform_call_text(name)}});
}

gtk::Navigation navigation(std::string_view uri, bool new_window, bool user_gesture) {
  switch (judge_navigation(uri, new_window, user_gesture)) {
    case NavigationVerdict::allow:
      return gtk::Navigation::allow;
    case NavigationVerdict::open_outside:
      return gtk::Navigation::open_outside;
    // Leaves the switch for the final return, so a verdict without a case of its own is refused
    // too.
    case NavigationVerdict::refuse:
      break;
  }
  return gtk::Navigation::refuse;
}

}  // namespace

gtk::WebViewOptions page_options(GtkWindow* window, Bridge& bridge, std::string data_dir, std::string cache_dir) {
  gtk::WebViewOptions options;
  options.data_dir = std::move(data_dir);
  options.cache_dir = std::move(cache_dir);
  options.origin = std::string(kAppOrigin);
  options.start_page = std::string(app_config().start_page);
  options.content_security_policy = std::string(assets::kContentSecurityPolicy);
  // `name` is tested before it is moved on, and exactly one of the two paths takes over `reply`.
  options.invoke = [window, &bridge](std::string name, Json args, std::function<void(Json)> reply) {
    if (is_platform_call(name)) return platform_call(window, bridge, std::move(name), std::move(args), std::move(reply));
    bridge.invoke(std::move(name), Payload{std::move(args)}, std::move(reply));
  };
  options.assets = serve_asset;
  options.is_image_path = is_image_path;
  options.images = [&bridge](const gtk::SchemeRequest& r, gtk::Responder done) {
    // The responder moves into the completion, so the answer can still be sent after this callback
    // has returned.
    serve_image(bridge.app(), r.path, r.query,
                [done = std::move(done)](MediaResponse m) { done(scheme_response(std::move(m))); });
  };
  options.navigation = navigation;
  return options;
}

}  // namespace pm::app
