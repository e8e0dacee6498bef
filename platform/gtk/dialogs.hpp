// The open and save dialogs the page asks for, as the desktop's native file
// chooser. Options (all optional): "title", "directory", "multiple",
// "defaultPath" (a folder, a file name or a path), "filters" as
// [{"name", "extensions": ["jpg", …]}]. Answers: open gives null when
// cancelled, else a path or (multiple) a list of paths; save gives null or
// the path. Paths that are not valid UTF-8 are made valid for JSON.
// Thread safety: main thread only; `done` runs there, once.
#pragma once
#include <gtk/gtk.h>

#include <functional>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::gtk {

using DialogDone = std::function<void(Result<Json>)>;

void open_dialog(GtkWindow* parent, const Json& options, DialogDone done);
void save_dialog(GtkWindow* parent, const Json& options, DialogDone done);

}  // namespace pm::gtk
