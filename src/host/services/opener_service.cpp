/*
 * Carries out two page operations: revealing files in the file manager and opening a URL with the
 * desktop's default handler. reveal() checks the arguments and stats each path. It turns each path
 * into a file URI plus its folder's URI, then hands a heap-allocated Reveal to an asynchronous
 * ShowItems call on the session bus. on_show_items takes that Reveal back and either resolves or
 * falls back to open_folders. open_url is checked against the call's scopes before launch_default
 * runs, and every path through both operations settles the responder once.
 */
#include "host/services/opener_service.h"

#include <errno.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <set>

#include "host/acl.h"
#include "host/services/service_args.h"
#include "platform/files.h"

namespace host {

namespace {

// Returns nullopt when the default application for the URI was launched, otherwise the GLib error
// text; the launch context is released either way.
std::optional<std::string> launch_default(const std::string& uri) {
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &error);
  g_object_unref(ctx);
  if (ok) return std::nullopt;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Lives on the heap while the ShowItems call is pending and is owned and freed by on_show_items;
// folders holds each distinct folder once, in first-seen order.
struct Reveal {
  ResponderPtr responder;
  std::vector<std::string> uris;     // the items
  std::vector<std::string> folders;  // their folders, for the fallback
};

// No file manager answered: open each folder with the default handler instead.
void open_folders(const Reveal& r) {
  // Stops at the first folder that fails and rejects with its error, so folders after it are not
  // opened; the call resolves only after every folder opened.
  for (const auto& folder : r.folders)
    if (auto err = launch_default(folder)) {
      r.responder->reject(*err);
      return;
    }
  r.responder->resolve(nullptr);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the Reveal released in reveal(), so it is freed on both branches.
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  // No error is collected: any failed call, including no file manager answering on the bus, takes
  // the folder fallback.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    g_variant_unref(reply);
    r->responder->resolve(nullptr);
  } else {
    open_folders(*r);
  }
}

void reveal(Invoke& call, const std::string& op) {
  std::vector<std::string> paths;
  // A paths key takes precedence over a single path; without paths the call must carry a string
  // path.
  if (call.args.is_object() && call.args.contains("paths")) {
    const Json& list = call.args["paths"];
    if (!list.is_array()) {
      call.responder->reject(invalid_args("paths", op, invalid_type(list, "a sequence")));
      return;
    }
    for (const auto& p : list) {
      if (!p.is_string()) {
        call.responder->reject(invalid_args("paths", op, invalid_type(p, "a string")));
        return;
      }
      paths.push_back(p.get<std::string>());
    }
  } else {
    auto path = string_arg(call, op, "path");
    if (!path) return;
    paths.push_back(*path);
  }
  // Only reachable with an empty paths array.
  if (paths.empty()) {
    call.responder->reject("no path to reveal");
    return;
  }

  for (const auto& p : paths)
    if (platform::has_nul(p)) {
      call.responder->reject(platform::kNulInPath);
      return;
    }

  auto r = std::make_unique<Reveal>();
  r->responder = call.responder;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    struct stat st;
    // The first path that stat cannot read rejects the whole call with the OS error text, before
    // anything is sent to the file manager.
    if (::stat(p.c_str(), &st) < 0) {
      int code = errno;
      call.responder->reject(platform::os_error_text(code));
      return;
    }
    GFile* file = g_file_new_for_path(p.c_str());
    GFile* parent = g_file_get_parent(file);
    gchar* uri = g_file_get_uri(file);
    r->uris.emplace_back(uri);
    g_free(uri);
    // A root path has no parent, so its own URI stands in as the folder; files /a/x and /a/y add
    // the folder URI once.
    gchar* folder = g_file_get_uri(parent ? parent : file);
    if (seen.insert(folder).second) r->folders.emplace_back(folder);
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
  }

  // Without a session bus the folder fallback runs at once and r is freed on return.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    open_folders(*r);
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : r->uris) g_variant_builder_add(&items, "s", u.c_str());
  // The Reveal is released to the callback, which owns it from here on; a timeout of -1 uses the
  // bus default.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items, r.release());
  g_object_unref(bus);
}

}  // namespace

bool OpenerService::handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
  if (op == "reveal_item_in_dir") {
    reveal(call, op);
    return true;
  }
  if (op == "open_url") {
    auto url = string_arg(call, op, "url");
    if (!url) return true;
    // The URL is checked against the call's scopes before anything is launched.
    if (!opener_url_allowed(*url, scopes)) {
      call.responder->reject("Not allowed to open url " + *url);
      return true;
    }
    if (auto err = launch_default(*url))
      call.responder->reject(*err);
    else
      call.responder->resolve(nullptr);
    return true;
  }
  // Any other op is reported as not handled here.
  return false;
}

}  // namespace host
