/*
 * Publishes a tray icon with a flat menu on the D-Bus session bus through the StatusNotifierItem
 * and dbusmenu interfaces. start() fetches the bus asynchronously; State::connected then exports
 * the item and menu objects, claims a bus name (falling back to the connection's unique name), and
 * watches for the StatusNotifierWatcher, registering with it each time it appears. Registration
 * results reach handlers.watcher through State::report, which forwards only changes. All GLib
 * callbacks receive the State pointer as user data, so the destructor cancels and unregisters
 * before State goes away.
 */
#include "platform/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// The menu never changes, so its layout keeps one revision.
constexpr guint32 kMenuRevision = 1;
// The menu root id; description.menu[i] is exposed under id i + 1, so three entries use ids 1 to
// 3.
constexpr gint32 kRootId = 0;

// connected() picks interfaces by position, so the item interface must stay first and the menu
// interface second.
constexpr const char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// dbusmenu reads "_" as the mark of a mnemonic; a literal one is doubled.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example "Save_As" becomes "Save__As", so the underscore is shown instead of marking a
    // mnemonic.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Whether a property was asked for; a null or empty list means every property. E.g. wanted([],
// "label") and wanted(["label"], "label") are true, while wanted(["enabled"], "label") is false.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &each))
    if (std::string_view(each) == name) return true;
  return false;
}

// A floating, empty a(iiay) for the overlay, attention and tooltip images; callers pass it
// straight into a larger variant or return it, which sinks it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Reorders each 4-byte RGBA pixel into A, R, G, B byte order and drops trailing bytes that do not
// fill a pixel. E.g. 10 input bytes give an 8-byte output, since the loop stops after i = 4 (8 + 3
// is not below 10); pixel {10, 20, 30, 255} becomes {255, 10, 20, 30}.
std::vector<std::uint8_t> rgba_to_argb32(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// Everything the bus callbacks need. Its address is the user data of both registered objects, the
// name watch, the name ownership and each pending call, so it lives behind a pointer and keeps one
// address for the item's lifetime.
struct StatusNotifierItem::State {
  StatusNotifierDescription description;
  Handlers handlers;
  // The icon converted once in the constructor; IconPixmap copies from it on each read.
  std::vector<std::uint8_t> argb;
  std::string id;
  std::string title;

  // Parsed in start(); connected() reads its interfaces by index.
  GDBusNodeInfo* info = nullptr;
  GCancellable* cancellable = nullptr;
  // The reference from g_bus_get_finish, released in the destructor.
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  // Ids from GLib; zero means not registered, not owned or not watched, which the destructor and
  // the name callbacks test.
  guint item_object = 0;
  guint menu_object = 0;
  guint own_id = 0;
  guint watch_id = 0;
  // Counts the watcher's comings and goings, so that the answer to an older registration is dropped.
  unsigned generation = 0;
  // reported stays false until the first report, so the first state is always forwarded, even when
  // it is false.
  bool reported = false;
  bool held = false;

  // E.g. report(true), report(true), report(false) calls handlers.watcher twice, first with true,
  // then with false.
  void report(bool now_held) {
    if (reported && held == now_held) return;
    reported = true;
    held = now_held;
    if (handlers.watcher) handlers.watcher(held);
  }

  // Valid ids run from 0 through menu.size(): with three entries, 0 to 3. Negative ids and 4 are
  // rejected, which keeps the menu[item - 1] lookups in bounds.
  bool known_item(gint32 id) const { return id >= kRootId && id <= gint32(description.menu.size()); }

  // Builds a floating vardict: the root has only children-display, an entry has label, enabled and
  // visible, each kept only when names asks for it. item must already pass known_item.
  GVariant* item_properties(gint32 item, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (item == kRootId) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const auto& entry = description.menu[std::size_t(item - 1)];
      if (wanted(names, "label"))
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(entry.label).c_str()));
      if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // depth: how many levels of children to include; negative for all.
  GVariant* layout(gint32 item, gint32 depth, GVariant* names) const {
    // Only the root has children, so recursion stops one level down: depth 0 gives the root alone,
    // depth 1 or any negative depth gives the root with every entry, and an entry asked for
    // directly comes back with no children.
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (item == kRootId && depth != 0)
      for (std::size_t i = 0; i < description.menu.size(); ++i)
        g_variant_builder_add(&children, "v", layout(gint32(i + 1), depth > 0 ? depth - 1 : -1, names));
    // Passing &children lets g_variant_new end the builder, and the @ format consumes the floating
    // properties vardict.
    return g_variant_new("(i@a{sv}av)", item, item_properties(item, names), &children);
  }

  // Answers first and makes sure the answer has left before the handler runs: choosing an item
  // may end the process.
  void choose_after_reply(gint32 item) {
    // Carries the entry's id by value into the flush callback; it is heap-allocated here and
    // deleted there.
    struct Pending {
      State* state;
      std::string id;
    };
    auto* pending = new Pending{this, description.menu[std::size_t(item - 1)].id};
    // With no cancellable, the callback runs once queued outgoing messages, including the method
    // reply the caller already returned, have been written out.
    g_dbus_connection_flush(
        bus, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          if (p->state->handlers.menu_item) p->state->handlers.menu_item(p->id);
          delete p;
        },
        pending);
  }

  // Returns false for unknown ids. "clicked" on an entry starts the chosen handler; any other
  // event, or any event on the root, is accepted and ignored.
  bool take_event(gint32 item, const char* event) {
    if (!known_item(item)) return false;
    if (item != kRootId && std::string_view(event) == "clicked") choose_after_reply(item);
    return true;
  }

  // Offers bus_name to the watcher. The reply reports true on success and false on error, but is
  // dropped when cancelled, since the destructor cancels and State may be gone, or when generation
  // has moved on. E.g. the watcher appears (generation 1), vanishes before answering (generation
  // 2, report(false)), then the call fails: 1 differs from 2, so nothing more is reported.
  void register_with_watcher() {
    struct Call {
      State* state;
      unsigned generation;
    };
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled && call->generation == call->state->generation) call->state->report(reply != nullptr);
          if (reply) g_variant_unref(reply);
          if (error) g_error_free(error);
          delete call;
        },
        new Call{this, generation});
  }

  // Appearing, which also fires at the start when the watcher already runs, bumps generation and
  // registers again; vanishing bumps it and reports false, so a late answer meant for the old
  // watcher cannot override either.
  void watch_for_watcher() {
    watch_id = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* state = static_cast<State*>(data);
          ++state->generation;
          state->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* state = static_cast<State*>(data);
          ++state->generation;
          state->report(false);
        },
        this, nullptr);
  }

  // Takes over the connection reference from g_bus_get. If either object fails to register,
  // menu_object stays 0 and the error from the failed call is freed; nothing is watched then, and
  // false is reported.
  void connected(GDBusConnection* connection) {
    bus = connection;
    static const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{menu_method, menu_property, nullptr, {}};
    GError* error = nullptr;
    item_object = g_dbus_connection_register_object(bus, kItemPath, info->interfaces[0], &item_vtable, this,
                                                    nullptr, &error);
    if (item_object)
      menu_object = g_dbus_connection_register_object(bus, kMenuPath, info->interfaces[1], &menu_vtable, this,
                                                      nullptr, &error);
    if (!menu_object) {
      g_error_free(error);
      report(false);
      return;
    }
    // A per-process name: pid 4242 gives "org.kde.StatusNotifierItem-4242-1".
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // DO_NOT_QUEUE makes a taken name fail at once instead of waiting. Acquiring starts the watch
    // only once; losing the name once the watch exists reports false, while losing it before means
    // the name was never held, so the unique name is used instead; a null connection means the bus
    // connection is gone.
    own_id = g_bus_own_name_on_connection(
        bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* state = static_cast<State*>(data);
          if (!state->watch_id) state->watch_for_watcher();
        },
        [](GDBusConnection* connection, const gchar*, gpointer data) {
          auto* state = static_cast<State*>(data);
          if (state->watch_id) {
            state->report(false);
            return;
          }
          // Someone else holds the usual name: the connection's own name serves as well.
          if (connection) {
            state->bus_name = g_dbus_connection_get_unique_name(connection);
            state->watch_for_watcher();
          } else {
            state->report(false);
          }
        },
        this, nullptr);
  }

  // Replies with an empty result before dispatching, so the handler runs after the answer is
  // queued. Only Activate, SecondaryActivate and ContextMenu reach handlers.request; Scroll is
  // acknowledged and ignored, and the coordinates are not passed on.
  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name(method);
    std::optional<StatusNotifierRequest> request;
    if (name == "Activate") request = StatusNotifierRequest::Activate;
    else if (name == "SecondaryActivate") request = StatusNotifierRequest::SecondaryActivate;
    else if (name == "ContextMenu") request = StatusNotifierRequest::ContextMenu;
    if (request && state->handlers.request) state->handlers.request(*request);
  }

  // Answers each property from fixed values or the description; names not listed here get
  // UNKNOWN_PROPERTY.
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(state->id.c_str());
    if (name == "Title") return g_variant_new_string(state->title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // One pixmap built from the converted icon; g_variant_new_fixed_array copies argb's bytes into
    // the variant.
    if (name == "IconPixmap") {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, state->argb.data(), state->argb.size(), 1);
      GVariant* pixmap = g_variant_new("(ii@ay)", state->description.icon_width,
                                       state->description.icon_height, bytes);
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    // The tooltip is (icon name, pixmaps, title, text); description.tooltip fills the title slot
    // and the rest stays empty.
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state->description.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Serves the dbusmenu methods for the fixed menu. Each branch answers the invocation exactly
  // once, and the error paths return right after their error reply.
  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view name(method);
    auto no_item = [&](gint32 item) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", item);
    };
    // The @as reference taken from params is released at the end whether or not parent was known.
    if (name == "GetLayout") {
      gint32 parent, depth;
      GVariant* names;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (state->known_item(parent))
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, state->layout(parent, depth, names)));
      else
        no_item(parent);
      g_variant_unref(names);
    } else if (name == "GetGroupProperties") {
      GVariant* ids;
      GVariant* names;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      const gint32* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      // An empty id list means all items: the loop walks up from the root until known_item fails,
      // so two entries give ids 0, 1 and 2. Listed ids that are unknown are skipped without an
      // error, and a repeated id is answered twice.
      if (count == 0)
        for (gint32 item = kRootId; state->known_item(item); ++item)
          g_variant_builder_add(&out, "(i@a{sv})", item, state->item_properties(item, names));
      for (gsize i = 0; i < count; ++i)
        if (state->known_item(wanted_ids[i]))
          g_variant_builder_add(&out, "(i@a{sv})", wanted_ids[i], state->item_properties(wanted_ids[i], names));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
      g_variant_unref(ids);
      g_variant_unref(names);
    } else if (name == "GetProperty") {
      gint32 item;
      const char* property;
      g_variant_get(params, "(i&s)", &item, &property);
      GVariant* value = nullptr;
      if (state->known_item(item)) {
        // Builds all of the item's properties (null names means all), looks one up, then sinks and
        // frees the temporary vardict. The root has only children-display, so GetProperty(0,
        // "label") ends in the error reply.
        GVariant* props = state->item_properties(item, nullptr);
        value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (value) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The "(v)" wrapper holds its own reference on value, so the lookup's reference is dropped
        // here.
        g_variant_unref(value);
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on menu item %d", property, item);
      }
    } else if (name == "Event") {
      gint32 item;
      const char* event;
      g_variant_get(params, "(i&svu)", &item, &event, nullptr, nullptr);
      // Replies before acting, so a click that ends the process still leaves the caller with an
      // answer; data and timestamp are not read.
      if (!state->known_item(item)) return no_item(item);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      state->take_event(item, event);
    } else if (name == "EventGroup") {
      // Unknown ids go into idErrors and the known events are copied out, then run in order after
      // the reply. When no event names a known item the whole call fails, and the unended errors
      // builder is cleared.
      GVariantIter* events;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::pair<gint32, std::string>> taken;
      gint32 item;
      const char* event;
      while (g_variant_iter_next(events, "(i&svu)", &item, &event, nullptr, nullptr)) {
        if (state->known_item(item))
          taken.emplace_back(item, event);
        else
          g_variant_builder_add(&errors, "i", item);
      }
      g_variant_iter_free(events);
      if (taken.empty()) {
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no menu item for any of the events");
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [id, ev] : taken) state->take_event(id, ev.c_str());
    } else if (name == "AboutToShow") {
      gint32 item;
      g_variant_get(params, "(i)", &item);
      if (!state->known_item(item)) return no_item(item);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids;
      g_variant_get(params, "(@ai)", &ids);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gsize count = 0;
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      for (gsize i = 0; i < count; ++i)
        if (!state->known_item(list[i])) g_variant_builder_add(&errors, "i", list[i]);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
      g_variant_unref(ids);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer) {
    const std::string_view name(property);
    // dbusmenu protocol version 3, left-to-right text, normal status and no icon theme paths.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
};

// Nothing touches the bus until start(). The icon is converted first because icon_rgba has to be
// read before description is moved from.
StatusNotifierItem::StatusNotifierItem(StatusNotifierDescription description, Handlers handlers)
    : state_(std::make_unique<State>()) {
  state_->argb = rgba_to_argb32(description.icon_rgba);
  state_->description = std::move(description);
  state_->handlers = std::move(handlers);
  // Left to us: the program's name serves as the item's identifier and title.
  const char* prgname = g_get_prgname();
  state_->id = prgname ? prgname : "tray";
  const char* title = g_get_application_name();
  state_->title = title ? title : state_->id;
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancels first, so a pending bus lookup or registration finishes as cancelled and its callback
  // leaves State alone; then the watch, the name and the objects go before the connection
  // reference is dropped.
  if (state_->cancellable) g_cancellable_cancel(state_->cancellable);
  if (state_->watch_id) g_bus_unwatch_name(state_->watch_id);
  if (state_->own_id) g_bus_unown_name(state_->own_id);
  if (state_->bus) {
    if (state_->item_object) g_dbus_connection_unregister_object(state_->bus, state_->item_object);
    if (state_->menu_object) g_dbus_connection_unregister_object(state_->bus, state_->menu_object);
    g_object_unref(state_->bus);
  }
  if (state_->cancellable) g_object_unref(state_->cancellable);
  if (state_->info) g_dbus_node_info_unref(state_->info);
}

// Parses the introspection XML and fetches the session bus asynchronously; a failure other than
// cancellation reports false, and success goes on to connected().
void StatusNotifierItem::start() {
  state_->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  state_->cancellable = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, state_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!cancelled) static_cast<State*>(data)->report(false);
          return;
        }
        static_cast<State*>(data)->connected(bus);
      },
      state_.get());
}

}  // namespace platform
