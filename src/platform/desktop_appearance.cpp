/*
 * Tracks the desktop's colour scheme through the XDG settings portal on the session bus.
 * follow_color_scheme asks for the bus asynchronously; once connected, on_bus subscribes to
 * SettingChanged for the appearance namespace and then reads color-scheme once. The signal handler
 * and the read reply both decode with color_scheme_of and call the same Follower, which is
 * allocated once and never freed, so the pointer stays valid for both callbacks.
 */
#include "platform/desktop_appearance.h"

#include <gio/gio.h>

#include <cstring>
#include <utility>

namespace platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

struct Follower {
  std::function<void(ColorScheme)> on_change;
};

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  // The signal carries (namespace, key, value); anything else is ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The strings are borrowed from parameters; value is a new reference, released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  // The subscription already filters on the namespace as first argument; the key still has to be
  // checked here.
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0)
    static_cast<Follower*>(data)->on_change(color_scheme_of(value));
  g_variant_unref(value);
}

void on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  // An error means no portal, or one that does not know the setting: nothing to follow at start.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<Follower*>(data)->on_change(color_scheme_of(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  // Without a session bus nothing is subscribed or read, and on_change is never called.
  if (!bus) return;
  // Listen first, so that no change between the read and the subscription is missed.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, data, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, data);
}

}  // namespace

ColorScheme color_scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  // Read answers with a variant inside its "(v)"; the loop unwraps any depth, so a doubly wrapped
  // uint32 1 gives PreferDark. Starting from an added reference leaves the caller's own reference
  // untouched.
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  ColorScheme scheme = ColorScheme::NoPreference;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 n = g_variant_get_uint32(v);
    // 0 and every other number stay NoPreference.
    if (n == 1) scheme = ColorScheme::PreferDark;
    if (n == 2) scheme = ColorScheme::PreferLight;
  }
  g_variant_unref(v);
  return scheme;
}

void follow_color_scheme(std::function<void(ColorScheme)> on_change) {
  auto* follower = new Follower{std::move(on_change)};  // lives with the process, like the subscription
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, follower);
}

}  // namespace platform
