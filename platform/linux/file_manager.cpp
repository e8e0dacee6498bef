#include "platform/linux/file_manager.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace pm::platform {
namespace {

// The ShowItems call waits this long for the file manager; a service that is
// started on demand needs a moment, a hung one must not hold the command.
constexpr int kShowItemsTimeoutMs = 5000;

// Copies the text before freeing the error that owns it, and resets the caller's pointer to null
// through the reference. `otherwise` serves when no error was set.
std::string take_message(GError*& error, std::string_view otherwise) {
  std::string text = error ? error->message : std::string(otherwise);
  g_clear_error(&error);
  return text;
}

// The file:// URI of `path`'s bytes, escaped by GIO: a name that is not
// UTF-8 keeps its bytes as %XX escapes.
Result<std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return fail(take_message(error, "cannot make an address of the path"));
  std::string out(uri);
  g_free(uri);
  return out;
}

Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_message(error, "no session bus"));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // "(ass)" is an array of strings followed by one string. g_variant_new uses up the builder, and
  // the call takes over the floating value, so neither is freed here; the reply is owned and must
  // be.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  // Gives up this function's reference; the session connection itself is shared within the
  // process.
  g_object_unref(bus);
  if (!reply) return fail(take_message(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

// "/home/x/a.jpg" gives "/home/x"; "/a" gives "/", since cutting at position 0 would leave an
// empty path.
std::string parent_of(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return "/";
  return path.substr(0, cut);
}

}  // namespace

Result<void> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return fail(take_message(error, "no handler for the address"));
}

Result<void> open_path_with_default_handler(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return fail(std::move(uri.error()));
  return open_with_default_handler(*uri);
}

Result<void> show_in_file_manager(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as existing and can
  // be shown.
  if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("{} does not exist", path));
  auto uri = file_uri(path);
  if (!uri) return fail(std::move(uri.error()));
  // Any failure here, a timeout included, leads to the fallback; `shown` is kept because its
  // reason goes into the final message.
  auto shown = show_items(*uri);
  if (shown) return {};
  auto parent_uri = file_uri(parent_of(path));
  if (!parent_uri) return fail(std::move(parent_uri.error()));
  auto opened = open_with_default_handler(*parent_uri);
  if (opened) return {};
  return fail(fmt::format("cannot show {}: {}; opening its folder: {}", path, shown.error(), opened.error()));
}

}  // namespace pm::platform
