/*
 * Shows a native file chooser set up from JSON options and hands the chosen path or paths to a
 * callback as JSON. Both public functions go through run, which configures the chooser, stores the
 * callback in a heap record and returns while the dialog is still open. on_response later builds
 * the answer, frees the record and the dialog, and calls the callback last. Options that are
 * missing or of the wrong type count as not given.
 */
#include "platform/gtk/dialogs.hpp"

#include <string>

#include "core/base/text.hpp"

namespace pm::gtk {
namespace {

std::string opt_text(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool opt_bool(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.is_object()) return;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, opt_text(f, "name").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const Json& e : *ext) {
        if (!e.is_string()) continue;
        // "jpg" becomes the pattern "*.jpg". The temporary string built for it lives until the
        // call below returns.
        const std::string word = e.get<std::string>();
        // Patterns from the page are matched as given; "*" stays "any file".
        gtk_file_filter_add_pattern(filter, word == "*" ? "*" : ("*." + word).c_str());
      }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

Json path_json(const char* path) { return Json(text::lossy_utf8(path)); }

// What on_response needs after run has returned. run allocates it and on_response deletes it.
struct Pending {
  GtkFileChooserNative* dialog;
  bool multiple;
  bool save;
  DialogDone done;
};

// The answer stays null when the user cancels, and also when the dialog is accepted but yields no
// file name.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Json answer;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (p->multiple && !p->save) {
      answer = Json::array();
      // GTK hands over both the list and each name in it, so each is freed separately.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        answer.push_back(path_json(static_cast<char*>(n->data)));
        g_free(n->data);
      }
      g_slist_free(names);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = path_json(name);
      g_free(name);
    }
  }
  // The callback is moved out and everything else freed before it runs, so it can open another
  // dialog without touching this one's state.
  DialogDone done = std::move(p->done);
  // A native chooser is not a widget that GTK owns; this drops the reference run got when creating
  // it.
  g_object_unref(p->dialog);
  delete p;
  done(std::move(answer));
}

void run(GtkWindow* parent, const Json& options, bool save, DialogDone done) {
  // Saving always names a single file, so "directory" and "multiple" are ignored for it.
  const bool directory = !save && opt_bool(options, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = opt_text(options, "title");
  if (title.empty()) title = save ? "Save" : directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  const bool multiple = !save && opt_bool(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  const std::string def = opt_text(options, "defaultPath");
  if (def.empty()) {
    // Given no folder, the fallback chooser opens on its Recent view, where a
    // typed path is never accepted and Ctrl+L focuses a location field that
    // is not yet realized (GTK criticals): start in the home folder instead.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  } else {
    const auto slash = def.rfind('/');
    if (slash == std::string::npos) {
      // A bare name such as "card.png" can only be suggested when saving; an open dialog ignores
      // it.
      if (save) gtk_file_chooser_set_current_name(chooser, def.c_str());
    } else if (save) {
      // "/home/me/card.png" splits into "/home/me" and "card.png". For "/card.png" the part before
      // the slash is empty, so the root is named explicitly.
      const std::string folder = slash == 0 ? "/" : def.substr(0, slash);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      gtk_file_chooser_set_current_name(chooser, def.substr(slash + 1).c_str());
    } else {
      // When opening, the whole path is taken as the folder to start in.
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    }
  }
  auto* p = new Pending{dialog, multiple, save, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void open_dialog(GtkWindow* parent, const Json& options, DialogDone done) {
  run(parent, options, false, std::move(done));
}

void save_dialog(GtkWindow* parent, const Json& options, DialogDone done) {
  run(parent, options, true, std::move(done));
}

}  // namespace pm::gtk
