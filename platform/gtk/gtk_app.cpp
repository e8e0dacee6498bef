/*
 * Runs a single-window GTK application and returns its exit status. run_app keeps the state in a
 * local record and blocks in the GLib main loop. The first activation creates the window and lets
 * the caller's build function fill it, and later ones raise that window while it exists. A
 * non-zero status from build ends the run before the window is shown.
 */
#include "platform/gtk/gtk_app.hpp"

namespace pm::gtk {
namespace {

// Lives on run_app's stack, which is enough because the handlers that use it run inside
// g_application_run.
struct Run {
  const WindowSpec* spec;
  BuildWindow build;
  GtkWindow* window = nullptr;
  int status = 0;
};

void on_activate(GtkApplication* app, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->window) {
    // A second launch: raise the window we have instead of opening another.
    gtk_window_present(run->window);
    return;
  }
  GtkWidget* w = gtk_application_window_new(app);
  run->window = GTK_WINDOW(w);
  // GLib sets run->window to null when the window is destroyed, so a later activation cannot
  // present a dead window.
  g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&run->window));
  gtk_window_set_title(run->window, run->spec->title.c_str());
  gtk_window_set_default_size(run->window, run->spec->width, run->spec->height);
  set_min_size(run->window, run->spec->min_width, run->spec->min_height);
  gtk_window_set_icon_name(run->window, run->spec->app_id.c_str());
  if (int status = run->build(app, run->window); status != 0) {
    run->status = status;
    gtk_widget_destroy(w);
    g_application_quit(G_APPLICATION(app));
    return;
  }
  gtk_widget_show_all(w);
  gtk_window_present(run->window);
}

}  // namespace

// Only the minimum-size flag is passed, so the zeroed maximum fields in `hints` are ignored.
void set_min_size(GtkWindow* window, int min_width, int min_height) {
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

int run_app(const WindowSpec& spec, BuildWindow build, int argc, char** argv) {
  Run run{&spec, std::move(build)};
  GtkApplication* app = gtk_application_new(spec.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &run);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  // A window that outlives the loop would otherwise write null into this stack frame once it has
  // returned.
  if (run.window) g_object_remove_weak_pointer(G_OBJECT(run.window), reinterpret_cast<gpointer*>(&run.window));
  g_object_unref(app);
  // Quitting after a failed build still gives a loop status of 0, so the build's own status takes
  // precedence.
  return run.status != 0 ? run.status : status;
}

}  // namespace pm::gtk
