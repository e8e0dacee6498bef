// The GTK application: one instance per user session (a second launch hands
// its activation to the first and exits; the first raises its window), one
// main window of a fixed initial size with a minimum size and no maximum.
// Thread safety: main thread only.
#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace pm::gtk {

struct WindowSpec {
  std::string app_id;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// Fills the new main window; answers the exit status to end with instead
// (non-zero) when the application cannot go on.
using BuildWindow = std::function<int(GtkApplication*, GtkWindow*)>;

// Runs the application until its last window closes; answers the exit
// status. `build` runs once, on the first activation, before the window is
// shown.
int run_app(const WindowSpec& spec, BuildWindow build, int argc, char** argv);

// Sets the window's size hints: its minimum size, no maximum.
void set_min_size(GtkWindow* window, int min_width, int min_height);

}  // namespace pm::gtk
