/*
 * Shows a native open-file chooser for the page's "open" operation and answers the call only once
 * the user closes it. handle checks the options, puts the dialog over the caller's window when one
 * is found, turns each filter's extensions into case-blind patterns with extension_pattern, and
 * hands a heap Pending to the "response" signal. on_response takes that Pending back, collects the
 * chosen paths, resolves with a list, one path or null, and drops the dialog. Without start, app_
 * stays null, so dialogs get no parent and are not modal.
 */
#include "host/services/dialog_service.h"

#include <gtk/gtk.h>

#include "host/app.h"
#include "host/services/service_args.h"

namespace host {

std::string extension_pattern(const std::string& extension) {
  // A lone "*" stays "*" so that the filter matches every file; an empty extension gives "*.".
  if (extension == "*") return "*";
  std::string out = "*.";
  for (unsigned char c : extension) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> DialogService::start(App& app) {
  app_ = &app;
  return std::nullopt;
}

namespace {
struct Pending {
  ResponderPtr responder;
  bool multiple;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owns the Pending made in handle, which is freed when this callback returns.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(std::string(static_cast<char*>(f->data)));
      g_free(f->data);
    }
    g_slist_free(files);
    // On accept with multiple, the answer is always a list; otherwise it is the first path, or
    // null when nothing came back. Any response other than accept answers null.
    if (p->multiple)
      answer = std::move(list);
    else if (!list.empty())
      answer = list.front();
  }
  p->responder->resolve(answer);
  // Drops the reference held since gtk_file_chooser_native_new in handle.
  g_object_unref(dialog);
}
}  // namespace

bool DialogService::handle(const std::string& op, Invoke& call, const CallScopes&) {
  if (op != "open") return false;
  const Json* options = require_arg(call, op, "options");
  if (!options) return true;
  if (!options->is_object()) {
    call.responder->reject(invalid_args("options", op, invalid_type(*options, "struct OpenDialogOptions")));
    return true;
  }
  bool multiple = options->value("multiple", false);

  GtkWindow* parent = nullptr;
  // A parent is set only when the caller's window exists and has a GTK window, and modality
  // follows from that.
  if (app_)
    if (Window* w = app_->window(call.caller.window_label); w && w->gtk_window())
      parent = GTK_WINDOW(w->gtk_window());
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);

  auto filters = options->find("filters");
  if (filters != options->end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      auto name = f.find("name");
      if (name != f.end() && name->is_string()) gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
      auto exts = f.find("extensions");
      if (exts != f.end() && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    }
  }

  auto* pending = new Pending{call.responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Returns before the user chooses anything; the responder is answered later from on_response.
  return true;
}

}  // namespace host
