/*
 * Hosts a WebKit page served from a custom scheme and connects it to the application through
 * callbacks in the options. Page requests arrive at on_scheme_request, calls from its script at
 * on_pm_call, and navigations at on_decide_policy; events go the other way through emit. The
 * WebView and its callbacks share one Live record, which GLib holds only weakly. Answers and
 * events that may come from other threads are posted to the main thread, where they check that the
 * view still exists before using it.
 */
#include "platform/gtk/webview.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "platform/gtk/main_thread.hpp"

namespace pm::gtk {

// The state that callbacks may need after the WebView is gone. Tasks already posted hold a strong
// share, so they can still read `view` and find it null.
struct WebView::Live {
  WebViewOptions options;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;  // null before attach and once destroyed
};

namespace {

using Live = WebView::Live;

// The context, the content manager and the view call back through GLib with
// a weak share of the record: WebKit may keep any of them alive, and calling,
// after the WebView is gone.
using WeakLive = std::weak_ptr<Live>;
// The weak pointer is put on the heap because GLib carries only a raw pointer. Each one must be
// paired with one of the two free functions below.
gpointer weak_share(const std::shared_ptr<Live>& live) { return new WeakLive(live); }
void free_weak_share(gpointer data) { delete static_cast<WeakLive*>(data); }
void free_weak_share_closure(gpointer data, GClosure*) { free_weak_share(data); }
// Gives a strong share for the length of one callback, or null once the record is gone.
std::shared_ptr<Live> share_of(gpointer data) { return static_cast<WeakLive*>(data)->lock(); }

// Every connection gets its own weak share, which GLib frees when the handler is disconnected or
// the instance is finalized.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<Live>& live) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), weak_share(live), free_weak_share_closure,
                        GConnectFlags(0));
}

// Runs as a function body with `name` and `payload` as its arguments, so neither is pasted into
// script source. An event that arrives before the page has defined its handler is dropped.
constexpr const char* kEventBody =
    "if (typeof window.__pmEvent === 'function') window.__pmEvent(name, JSON.parse(payload));";

// Sends one finished response. The body moves to a heap string that the GBytes owns and deletes
// when the last reader lets go, so nothing is copied and the references can be dropped as soon as
// the request is finished.
void respond(WebKitURISchemeRequest* request, const std::string& policy, SchemeResponse r) {
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The header set replaces what set_content_type recorded: repeat the type.
  if (!r.content_type.empty()) soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  // These are appended after the fixed headers, so a name that is already present is added again
  // and not replaced.
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

SchemeResponse not_found() { return {404, "text/plain", "not found", {}}; }

// The scheme of an origin: "app" for "app://localhost".
std::string scheme_of(const std::string& origin) { return origin.substr(0, origin.find(':')); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto live = share_of(data);
  if (!live) return respond(request, {}, not_found());
  const std::string& policy = live->options.content_security_policy;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string origin = live->options.origin + "/";
  if (!uri.starts_with(origin)) return respond(request, policy, not_found());
  SchemeRequest req;
  req.method = method ? method : "GET";
  // Starts one character early to keep that slash, so the path always begins with "/".
  std::string rest = uri.substr(origin.size() - 1);
  // The fragment goes first because a '?' inside it does not start a query.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    req.query = rest.substr(q + 1);
    rest.resize(q);
  }
  req.path = std::move(rest);
  if (req.method != "GET" && req.method != "HEAD")
    return respond(request, policy, {405, "text/plain", "method not allowed", {}});
  if (live->options.is_image_path && live->options.is_image_path(req.path)) {
    if (!live->options.images) return respond(request, policy, not_found());
    // Keeps the request alive after this handler returns; the posted task below releases it once
    // it has been answered.
    g_object_ref(request);
    // Shared by all copies of the callback. Only the first call gets through, since a second would
    // finish the request and drop its reference twice.
    auto done = std::make_shared<std::atomic<bool>>(false);
    live->options.images(req, [request, policy, done](SchemeResponse r) {
      if (done->exchange(true)) return;
      // Whichever thread the image answer comes from, WebKit is called on the main thread.
      post([request, policy, r = std::move(r)]() mutable {
        respond(request, policy, std::move(r));
        g_object_unref(request);
      });
    });
    return;
  }
  respond(request, policy, live->options.assets ? live->options.assets(req.path) : not_found());
}

// The page's reply channel: answers once, always on the main thread.
std::function<void(Json)> reply_to(std::shared_ptr<Live> live, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and the script context must outlast the signal handler, because the answer may come
  // much later. Both references are dropped in the posted task.
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  // std::function may be copied, so the flag is shared: one answer through any copy uses up the
  // reply.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [live = std::move(live), ctx, reply, used](Json envelope) {
    if (used->exchange(true)) return;
    // The envelope is turned into text on the calling thread; only the script value has to be made
    // on the main thread.
    post([live, ctx, reply, text = dump_json(envelope)] {
      // With the view gone there is no page to answer, but the references below must still be
      // released.
      if (live->view) {
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
}

Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Takes one call from the page, an object with a string "cmd" and optional "args". A malformed
// call is answered with an "err" envelope and still counts as handled, so the page hears the
// reason.
gboolean on_pm_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto live = share_of(data);
  if (!live) return FALSE;  // unhandled: WebKit answers the page with an error
  auto answer = reply_to(live, value, reply);
  char* text = jsc_value_to_json(value, 0);
  // A value that has no JSON form gives null text, which is parsed as empty input.
  auto call = parse_json(text ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
    answer(err("malformed call: expected {\"cmd\": NAME, \"args\": {...}}"));
    return TRUE;
  }
  std::string name = (*call)["cmd"].get<std::string>();
  // A call without "args" reaches the back end with an empty object.
  Json args = call->contains("args") ? (*call)["args"] : Json::object();
  if (live->options.invoke) {
    // The reply goes along with the call, so the back end can answer after this handler has
    // returned.
    live->options.invoke(std::move(name), std::move(args), std::move(answer));
  } else {
    answer(err("no back end"));
  }
  return TRUE;
}

// Asks the application about each navigation and carries out its verdict. Returning TRUE tells
// WebKit that the decision has been made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Response decisions are left to WebKit's default. They are also a different class, so the cast
  // below would not fit them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const auto live = share_of(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint mods = webkit_navigation_action_get_modifiers(action);
  // A click with Ctrl or Shift held counts as a request for a new window even when WebKit reports
  // an ordinary navigation.
  const bool new_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  // With no live record or no navigation callback, the answer is to refuse.
  const Navigation verdict =
      live && live->options.navigation
          ? live->options.navigation(uri ? uri : "", new_window, webkit_navigation_action_is_user_gesture(action))
          : Navigation::refuse;
  switch (verdict) {
    case Navigation::allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::open_outside: {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log_line("ERROR", std::string("cannot open a link: ") + (error ? error->message : "unknown error"));
        g_clear_error(&error);
      }
      // The view stays on its page whether or not the outside program could be started.
      webkit_policy_decision_ignore(decision);
      break;
    }
    case Navigation::refuse:
      log_line("WARN", "refused navigation to " + text::lossy_utf8(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // The page's alert, confirm and prompt boxes are not granted: each answers
  // as if dismissed. Leaving the page stays possible.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      // An alert has nothing to answer, and a prompt whose text is never set gives the page null.
      break;
  }
  return TRUE;
}

// Returning no view makes WebKit drop the request, so window.open yields no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Clears the pointer however the widget dies, including when its parent window is destroyed before
// the WebView.
void on_destroy(GtkWidget*, gpointer data) {
  if (auto live = share_of(data)) live->view = nullptr;
}

}  // namespace

// Builds the context, then the content manager, then the view, since the view takes the other two
// only at construction. The options are stored first because the handlers read them through the
// shared record.
WebView::WebView(WebViewOptions options) : live_(std::make_shared<Live>()) {
  live_->options = std::move(options);
  Live* live = live_.get();

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", live->options.data_dir.c_str(), "base-cache-directory", live->options.cache_dir.c_str(),
      nullptr);
  live->context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(live->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme = scheme_of(live->options.origin);
  webkit_web_context_register_uri_scheme(live->context, scheme.c_str(), on_scheme_request, weak_share(live_),
                                         free_weak_share);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(live->context);
  // Makes WebKit treat the scheme as a secure origin, as it does https.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Allows cross-origin requests to the scheme to be made under CORS rules.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The "::pm"
  // detail must match the name registered on the next line.
  connect(content, "script-message-with-reply-received::pm", on_pm_call, live_);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pm", nullptr);
  live->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", live->context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(live->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  connect(live->view, "decide-policy", on_decide_policy, live_);
  // This handler and the next use no shared state, so they are connected without a weak share.
  g_signal_connect(live->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(live->view, "create", G_CALLBACK(on_create), nullptr);
  connect(live->view, "destroy", on_destroy, live_);
  // The interface takes no dropped files: nothing dropped may navigate away.
  gtk_drag_dest_unset(GTK_WIDGET(live->view));
}

// Destroying the widget runs on_destroy while live_ is still held, which sets `view` to null.
// Tasks still queued then see that there is no page left.
WebView::~WebView() {
  if (live_->view) gtk_widget_destroy(GTK_WIDGET(live_->view));
  if (live_->context) g_object_unref(live_->context);
  live_->context = nullptr;
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(live_->view); }

void WebView::load_start_page() {
  if (!live_->view) return;
  // The origin has no slash at its end, so start_page must begin with one, as in "/index.html".
  const std::string uri = live_->options.origin + live_->options.start_page;
  webkit_web_view_load_uri(live_->view, uri.c_str());
}

// Copies the name and serialises the payload before posting, so the caller's arguments need not
// outlive the call. Events posted in order reach the page's script in that order.
void WebView::emit(std::string_view name, const Json& payload) {
  post([live = live_, name = std::string(name), payload = dump_json(payload)] {
    if (!live->view) return;
    GVariantBuilder args;
    // The dictionary keys become the argument names that the script body uses.
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The length -1 marks the body as null-terminated. The null after the arguments selects the
    // page's own script world, where its window.__pmEvent is visible.
    webkit_web_view_call_async_javascript_function(
        live->view, kEventBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (v) g_object_unref(v);
          g_clear_error(&error);  // a page that is loading drops the event, as a closed page would
        },
        nullptr);
  });
}

}  // namespace pm::gtk
