/*
 * Serves clipboard text to the page: writes are set and resolved at once, reads are answered later
 * from GTK's asynchronous text request.
 */
#include "host/services/clipboard_service.h"

#include <gtk/gtk.h>

#include "host/services/service_args.h"

namespace host {

bool ClipboardService::handle(const std::string& op, Invoke& call, const CallScopes&) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (op == "write_text") {
    auto text = string_arg(call, op, "text");
    // When the argument helper yields nothing, the call still counts as handled.
    if (!text) return true;
    gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
    // Hand the text to the clipboard manager so that it outlives this process.
    gtk_clipboard_store(clipboard);
    call.responder->resolve(nullptr);
    return true;
  }
  if (op == "read_text") {
    // A heap copy of the shared responder keeps it alive until GTK runs the callback, which owns
    // and frees it; a null text means no text was available.
    auto* holder = new ResponderPtr(call.responder);
    gtk_clipboard_request_text(
        clipboard,
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<ResponderPtr> r(static_cast<ResponderPtr*>(data));
          if (text)
            (*r)->resolve(std::string(text));
          else
            (*r)->reject("the clipboard holds no text");
        },
        holder);
    return true;
  }
  return false;
}

}  // namespace host
