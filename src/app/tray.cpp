#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app.h"
#include "platform/status_notifier.h"

namespace zavri {

namespace {

constexpr const char* kQuitId = "quit";
constexpr const char* kQuitText = "退出 ZAVRI";
constexpr const char* kTooltip = "ZAVRI · 选中文字按 ⌘⇧D 划词";

host::App* g_tray_app = nullptr;
GtkWidget* g_menu = nullptr;
// The XEmbed icon stands in whenever no StatusNotifierWatcher holds the item.
GtkStatusIcon* g_icon = nullptr;
GdkPixbuf* g_picture = nullptr;
std::unique_ptr<platform::StatusNotifierItem> g_item;

void show_main() {
  if (host::Window* main = g_tray_app->window("main")) {
    main->show();
    main->set_focus();
  }
}

// The menu's bottom-left corner goes to the pointer, so a menu opened from a tray at the bottom
// edge rises above it; GTK flips or slides it where the screen's edge requires.
void popup_menu(GdkWindow* window, int x, int y, const GdkEvent* trigger) {
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(g_menu), window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST,
                         trigger);
}

// A tray host that speaks D-Bus hands over no pointer event: the menu opens where the pointer is.
void popup_menu_at_pointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), &screen, &x, &y);
  popup_menu(gdk_screen_get_root_window(screen), x, y, nullptr);
}

void on_item_request(platform::StatusNotifierRequest request) {
  on_tray_icon_click();
  // A secondary activation (middle click) opens no menu, like the middle button on the XEmbed icon.
  if (request != platform::StatusNotifierRequest::SecondaryActivate) popup_menu_at_pointer();
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  // A double click adds its own event, which does nothing; its presses and releases act as clicks.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  if (event->button < 1 || event->button > 3) return TRUE;
  on_tray_icon_click();
  if (event->type == GDK_BUTTON_RELEASE && (event->button == 1 || event->button == 3))
    popup_menu(event->window, static_cast<int>(event->x), static_cast<int>(event->y),
               reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// GTK shows a status icon as it is made, so each one is made and dropped whole. One that is hidden
// and shown again gets a new window that inherits the old window's pending resize, and GDK then
// complains of a broken update count when the new window is first mapped.
void show_xembed_icon(bool show) {
  if (show == (g_icon != nullptr)) return;
  if (!show) {
    g_clear_object(&g_icon);
    return;
  }
  g_icon = GTK_STATUS_ICON(
      g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", g_picture, "tooltip-text", kTooltip, nullptr));
  g_signal_connect(g_icon, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(g_icon, "button-release-event", G_CALLBACK(on_button), nullptr);
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

void on_tray_icon_click() { show_main(); }

void on_tray_menu_event(host::App& app, const std::string& id) {
  if (id != kQuitId) return;
  if (!app.exit(0)) {
    std::fflush(nullptr);
    _exit(0);
  }
}

std::optional<std::string> build_tray(host::App& app) {
  g_tray_app = &app;
  GtkWidget* item = gtk_menu_item_new_with_label(kQuitText);
  if (!item) return std::string("failed to create the tray menu item");
  g_menu = gtk_menu_new();
  if (!g_menu) return std::string("failed to create the tray menu");
  g_object_ref_sink(g_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), item);
  gtk_widget_show_all(g_menu);
  g_signal_connect(item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer) { on_tray_menu_event(*g_tray_app, kQuitId); }), nullptr);

  const host::AppContext& ctx = app.context();
  if (ctx.default_icon.size() != std::size_t(ctx.default_icon_width) * ctx.default_icon_height * 4 ||
      ctx.default_icon.empty())
    return std::string("the default window icon is missing");
  // The picture keeps its own copy of the pixels.
  GBytes* pixels = g_bytes_new(ctx.default_icon.data(), ctx.default_icon.size());
  g_picture = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                        static_cast<int>(ctx.default_icon_width),
                                        static_cast<int>(ctx.default_icon_height),
                                        static_cast<int>(ctx.default_icon_width * 4));
  g_bytes_unref(pixels);
  if (!g_picture) return std::string("failed to create the tray icon");

  platform::StatusNotifierDescription published;
  published.icon_width = static_cast<int>(ctx.default_icon_width);
  published.icon_height = static_cast<int>(ctx.default_icon_height);
  published.icon_rgba.assign(ctx.default_icon.begin(), ctx.default_icon.end());
  published.tooltip = kTooltip;
  published.menu = {{kQuitId, kQuitText}};
  platform::StatusNotifierItem::Handlers handlers;
  handlers.request = on_item_request;
  handlers.menu_item = [](const std::string& id) { on_tray_menu_event(*g_tray_app, id); };
  // No XEmbed icon until it is known whether a StatusNotifierWatcher takes the item instead, so
  // that no tray shows the icon twice.
  handlers.watcher = [](bool held) { show_xembed_icon(!held); };
  g_item = std::make_unique<platform::StatusNotifierItem>(std::move(published), std::move(handlers));
  g_item->start();
  return std::nullopt;
}

}  // namespace zavri
