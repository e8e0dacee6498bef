/*
 * Loads a script from the file the environment names, injects it into the page and carries out the
 * requests the page posts back. from_environment yields a null pointer when no hook is wanted;
 * otherwise attach ties the message handler and the timer to this object, and on_message then
 * handles what arrives. Results leave as JSON lines and as status_, to be read after the main loop
 * has ended.
 */
#include "app/window/check_hook.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pm::app {
namespace {

void print_line(const Json& value) {
  const std::string line = dump_json(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is block-buffered into a pipe, so without the flush a reader waiting for this
  // line could stall.
  std::fflush(stdout);
}

gboolean on_check_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  char* text = jsc_value_to_json(value, 0);
  auto msg = parse_json(text ? std::string_view(text) : std::string_view());
  g_free(text);
  if (msg) static_cast<WindowCheck*>(data)->on_message(*msg);
  // The reply is null even when the text did not parse, so the script's promise settles instead of
  // staying pending.
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<WindowCheck>> WindowCheck::from_environment() {
  const char* path = std::getenv("PM_WINDOW_CHECK");
  if (!path || !*path) return std::unique_ptr<WindowCheck>();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Tests the file stream, which a failed open marks. Copying an empty file marks ss instead, so
  // an empty script is accepted.
  if (!in) return fail(std::string("cannot read the check script ") + path);
  auto check = std::make_unique<WindowCheck>();
  check->script_ = ss.str();
  return check;
}

void WindowCheck::attach(GtkWindow* window, GtkWidget* view, App& app) {
  window_ = window;
  app_ = &app;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::pmcheck", G_CALLBACK(on_check_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pmcheck", nullptr);
  WebKitUserScript* script = webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // An earlier quit does not remove this timer, and it holds a bare `this`.
  g_timeout_add_seconds(
      90,
      [](gpointer data) -> gboolean {
        print_line(Json{{"timeout", true}});
        static_cast<WindowCheck*>(data)->status_ = 3;
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
      },
      this);
}

// Keys are independent and handled in this order: {"print": 1, "quit": 4} prints 1, then ends with
// status 4.
void WindowCheck::on_message(const Json& m) {
  if (!m.is_object()) return;
  if (m.contains("print")) print_line(m["print"]);
  if (m.contains("emit") && m["emit"].is_object() && app_)
    app_->emit(m["emit"].value("name", ""), m["emit"].contains("payload") ? m["emit"]["payload"] : Json());
  if (m.contains("resize") && window_) {
    const Json& size = m["resize"];
    if (size.is_array() && size.size() == 2 && size[0].is_number_integer() && size[1].is_number_integer())
      gtk_window_resize(window_, size[0].get<int>(), size[1].get<int>());
  }
  if (m.contains("hold_scans") && m["hold_scans"].is_boolean() && app_) {
    // The state exists only once set-up has run, after the view was made.
    if (auto* state = app_->state()) state->set_scan_gate(gate_);
    if (m["hold_scans"].get<bool>()) gate_->close();
    else gate_->open();
  }
  if (m.contains("window_size") && window_) {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    print_line(Json{{"window_size", {w, h}}});
  }
  if (m.contains("quit")) {
    // A value that is not an integer, such as true, ends with status 0.
    status_ = m["quit"].is_number_integer() ? m["quit"].get<int>() : 0;
    g_application_quit(g_application_get_default());
  }
}

}  // namespace pm::app
