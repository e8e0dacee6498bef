// A stand-in for the desktop's file manager in tests, in two roles:
//   fake_file_manager serve RECORD
//     owns org.freedesktop.FileManager1 on the session bus, appends
//     "show URI|STARTUP_ID" to RECORD for each ShowItems URI, prints "ready"
//     once the name is owned, and ends on SIGTERM;
//   fake_file_manager open RECORD URI...
//     a default handler: appends "open URI" to RECORD for each URI and ends.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

const char* g_record = nullptr;

void append(const std::string& line) {
  if (FILE* f = std::fopen(g_record, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) append(std::string("show ") + uri + "|" + startup);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

int serve() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::puts("lost");
        std::fflush(stdout);
      },
      node, nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_record = argv[2];
  if (std::strcmp(argv[1], "serve") == 0) return serve();
  if (std::strcmp(argv[1], "open") == 0) {
    for (int i = 3; i < argc; ++i) append(std::string("open ") + argv[i]);
    return 0;
  }
  return 2;
}
