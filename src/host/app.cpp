#include "host/app.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/services/core_services.h"
#include "host/ipc_script.h"
#include "host/main_thread.h"
#include "host/router.h"
#include "host/web_helpers.h"
#include "platform/desktop_appearance.h"
#include "platform/window_shape.h"

namespace host {

namespace {

App* g_app = nullptr;
int g_exit_code = 0;
WebKitWebContext* g_web_context = nullptr;
GThreadPool* g_pool = nullptr;
bool g_automation = false;
bool g_bench = false;
bool g_page_loaded = false;

constexpr const char* kScheme = "zavri";
constexpr const char* kPageOrigin = "zavri://localhost/";
constexpr const char* kBridgeWorld = "zavri-host";
constexpr const char* kBridgeHandler = "zavriHost";

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

void run_pooled(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::cerr << "[ZAVRI] task failed: " << e.what() << '\n';
  }
}

// Serves the page from the asset table; nothing else answers on this scheme.
void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* host_part = nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed) host_part = g_uri_get_host(parsed);
  std::optional<AssetTable::Served> served;
  if (host_part && std::strcmp(host_part, "localhost") == 0)
    served = g_app->context().assets.serve(webkit_uri_scheme_request_get_path(request));
  if (parsed) g_uri_unref(parsed);
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset for %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  const gint64 length = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                            bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  std::string mime(mime_type_for(served->key));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// WebKit's own memory-pressure policy for the web process. Its defaults (a limit of the machine's
// RAM, at most 3 GiB, checked every 30 s) never act on a small card, so a large look-up stayed
// resident for good. By WebKit's own count the idle page takes some 17 MB and a shown result of a
// thousand words some 26 MB; above the strict threshold (25 MB) the web process collects garbage,
// drops caches and returns free pages, which brings it back to its idle size within seconds of a
// large result going, instead of keeping several MB that only its own collector's timers would free.
// Staying above it costs nothing measurable: WebKit does not collect again and again. Each check
// reads the process's memory map (a few ms), so it runs every 5 s: twice a second cost an idle,
// hidden card about 1% of a core. It is never killed (kill threshold 0).
WebKitMemoryPressureSettings* web_process_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 100);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.20);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.25);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5);  // seconds
  return settings;
}

WebKitWebContext* web_context(const std::string& data_dir, const std::string& cache_dir) {
  if (g_web_context) return g_web_context;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = web_process_memory_settings();
  g_web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // One local page and no navigation: nothing gains from a page cache or large memory caches.
  webkit_web_context_set_cache_model(g_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(g_web_context, kScheme, serve_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (g_automation) {
    webkit_web_context_set_automation_allowed(g_web_context, TRUE);
    g_signal_connect(g_web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, g_app->context().product_name.c_str());
                       const Version& v = g_app->context().package.version;
                       webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                          Window* w = g_app->window("main");
                                          return w ? w->web_view() : nullptr;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }
  return g_web_context;
}

// A window only ever shows the program's own page: a dropped file, a link or a script that would take
// it anywhere else (or open another window) is refused, and the page stays as it was.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && origin_of_url(uri) == Origin::Local) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct MessageTarget {
  Window* window;
  bool bridge;  // the host's own bridge script in the top frame, rather than any page script
};

std::string js_string_property(JSCValue* object, const char* name, bool* ok) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* raw = jsc_value_to_string(v);
    out = raw ? raw : "";
    g_free(raw);
  } else {
    *ok = false;
  }
  if (v) g_object_unref(v);
  return out;
}

// Every message is answered exactly once, malformed ones with an error. Only messages from the bridge
// script can come from the top frame: its world is closed to page scripts, and it reports the URL of
// its own frame. Anything posted straight to the page-world handler may come from any frame, so it is
// treated as a subframe's call and refused.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* target = static_cast<MessageTarget*>(user_data);
  Window* window = target->window;
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);

  auto sink = [js, reply](bool ok, const Json& payload) {
    // Written straight into one string of about the right size: a file's text can be large.
    std::string text = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    if (payload.is_string()) text.reserve(text.size() + payload.get_ref<const std::string&>().size() + 64);
    nlohmann::detail::serializer<Json>(nlohmann::detail::output_adapter<char>(text), ' ',
                                       Json::error_handler_t::replace)
        .dump(payload, false, false, 0);
    text += '}';
    auto finish = [js, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (on_main_thread())
      finish();
    else
      post_main(std::move(finish));
  };

  Invoke call;
  call.responder = std::make_shared<Responder>(sink);
  call.caller.window_label = window->label();
  call.caller.webview_label = window->label();
  bool ok = true;
  std::string text;
  if (target->bridge) {
    ok = jsc_value_is_object(value);
    if (ok) {
      call.caller.url = js_string_property(value, "frame", &ok);
      text = js_string_property(value, "message", &ok);
      JSCValue* top = jsc_value_object_get_property(value, "top");
      call.caller.top_frame = top && jsc_value_is_boolean(top) && jsc_value_to_boolean(top);
      if (top) g_object_unref(top);
    }
    const char* view_uri = window->web_view() ? webkit_web_view_get_uri(window->web_view()) : nullptr;
    const bool both_local = origin_of_url(call.caller.url) == Origin::Local && view_uri &&
                            origin_of_url(view_uri) == Origin::Local;
    call.caller.origin = both_local ? Origin::Local : Origin::Remote;
  } else if ((ok = jsc_value_is_string(value))) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  if (!ok) {
    call.responder->reject("malformed command message");
    return TRUE;
  }
  auto parsed = parse_page_message(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    call.responder->reject(*error);
    return TRUE;
  }
  auto& message = std::get<PageMessage>(parsed);
  call.cmd = std::move(message.cmd);
  call.args = std::move(message.args);
  call.bytes_payload = message.bytes_payload;
  g_app->handle_page_call(*window, std::move(call));
  return TRUE;
}

gboolean on_bench_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool reported = false;
  if (!reported) {
    reported = true;
    std::fprintf(stderr, "ZAVRI_FIRST_FRAME %.3f\n", g_get_monotonic_time() / 1000.0);
    std::fflush(stderr);
  }
  return FALSE;
}

gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

void dispatch_window_event(Window* w, WindowEvent& ev);

// The corner radius of the card that the page draws over the whole window, in logical pixels.
constexpr int kCardCornerRadius = 14;

// Where nothing composites the screen, the transparent corners of a window show black: cut the window
// to its card's rounded rectangle then, and give the whole rectangle back while a compositor runs.
void fit_shape_to_card(GtkWidget* win) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(win))) {
    gtk_widget_shape_combine_region(win, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const platform::ShapeRect& r : platform::rounded_rect_shape(
           gtk_widget_get_allocated_width(win), gtk_widget_get_allocated_height(win), kCardCornerRadius)) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(win, region);
  cairo_region_destroy(region);
}

// The desktop's colour scheme, where a settings portal publishes one, sets GTK's dark preference,
// which the web views follow without a reload; "no preference" gives GTK's own setting back.
void follow_desktop_color_scheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean own = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &own, nullptr);
  platform::follow_color_scheme([settings, own](platform::ColorScheme scheme) {
    const gboolean dark = scheme == platform::ColorScheme::PreferDark    ? TRUE
                          : scheme == platform::ColorScheme::PreferLight ? FALSE
                                                                         : own;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
}

}  // namespace

// --- Window -----------------------------------------------------------------------------------

struct WindowAccess {
  static std::vector<std::function<void(WindowEvent&)>>& handlers(Window& w) { return w.handlers_; }
  static auto& press(Window& w) { return w.last_press_; }
  static unsigned& visibility_serial(Window& w) { return w.visibility_serial_; }
};

namespace {
void dispatch_window_event(Window* w, WindowEvent& ev) {
  auto handlers = WindowAccess::handlers(*w);  // a handler may add handlers
  for (auto& h : handlers) h(ev);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  dispatch_window_event(static_cast<Window*>(data), ev);
  if (ev.prevent_close) return TRUE;
  return FALSE;  // let GTK destroy it
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent ev{WindowEvent::Kind::Focused};
  dispatch_window_event(static_cast<Window*>(data), ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent ev{WindowEvent::Kind::Unfocused};
  dispatch_window_event(static_cast<Window*>(data), ev);
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == 1) {
    auto& p = WindowAccess::press(*static_cast<Window*>(data));
    p.button = static_cast<int>(event->button);
    p.root_x = static_cast<int>(event->x_root);
    p.root_y = static_cast<int>(event->y_root);
    p.time = event->time;
  }
  return FALSE;
}

// Hides w unless it has been shown or hidden again since the hide that asked for this.
struct PendingHide {
  Window* window;
  unsigned serial;
};

gboolean finish_hide(gpointer data) {
  auto* pending = static_cast<PendingHide*>(data);
  if (WindowAccess::visibility_serial(*pending->window) == pending->serial && pending->window->gtk_window())
    gtk_widget_hide(pending->window->gtk_window());
  return G_SOURCE_REMOVE;
}

// The longest a hide waits for a busy page.
constexpr guint kHideWaitMs = 250;

guint32 server_time(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}
}  // namespace

bool Window::show() {
  return run_on_main([this] {
    if (!window_) return false;
    ++visibility_serial_;
    gtk_widget_show(window_);
    gtk_window_present_with_time(GTK_WINDOW(window_), server_time(window_));
    return true;
  });
}

bool Window::hide() {
  return run_on_main([this] {
    if (!window_) return false;
    const unsigned serial = ++visibility_serial_;
    if (!web_view_ || !gtk_widget_get_visible(window_)) {
      gtk_widget_hide(window_);
      return true;
    }
    // A page that hides its window from a key handler (Escape) is still handling that key. WebKit hands
    // a key that the page left alone back to GTK once the page is done with it; a hidden window drops
    // that hand-back, and WebKit then takes the first key press after the next show for it, so the page
    // never sees that key. The page answers a script only after it has finished with the key: hide
    // then, or after a short wait when the page is busy.
    webkit_web_view_evaluate_javascript(
        web_view_, "0", -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
            g_object_unref(value);
          finish_hide(data);
          delete static_cast<PendingHide*>(data);
        },
        new PendingHide{this, serial});
    g_timeout_add_full(G_PRIORITY_DEFAULT, kHideWaitMs, finish_hide, new PendingHide{this, serial},
                       [](gpointer data) { delete static_cast<PendingHide*>(data); });
    return true;
  });
}

bool Window::set_focus() {
  return run_on_main([this] {
    if (!window_) return false;
    gtk_window_present_with_time(GTK_WINDOW(window_), server_time(window_));
    if (web_view_) gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    return true;
  });
}

bool Window::close() {
  return run_on_main([this] {
    if (!window_) return false;
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    dispatch_window_event(this, ev);
    if (!ev.prevent_close) gtk_widget_destroy(window_);
    return true;
  });
}

bool Window::is_visible() {
  return run_on_main([this] { return window_ && gtk_widget_get_visible(window_); });
}

bool Window::toggle_maximize() {
  return run_on_main([this] {
    if (!window_) return false;
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
    return true;
  });
}

bool Window::start_dragging() {
  return run_on_main([this] {
    if (!window_ || last_press_.button == 0) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_.button, last_press_.root_x,
                               last_press_.root_y, last_press_.time);
    return true;
  });
}

void Window::on_event(std::function<void(WindowEvent&)> handler) {
  run_on_main([this, h = std::move(handler)]() mutable { handlers_.push_back(std::move(h)); });
}

// --- App --------------------------------------------------------------------------------------

App::App(AppContext ctx) : context_(std::move(ctx)) {}

Window* App::window(std::string_view label) {
  return run_on_main([this, label]() -> Window* {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  });
}

void App::emit(const std::string& event, const Json& payload) {
  post_main([this, event, payload] { core::emit_event(*this, event, payload); });
}

bool App::exit(int code) {
  post_main([code] {
    g_exit_code = code;
    gtk_main_quit();
  });
  return true;
}

void App::spawn(std::function<void()> fn) {
  g_thread_pool_push(g_pool, new std::function<void()>(std::move(fn)), nullptr);
}

std::string App::data_dir() const {
  return std::string(g_get_user_data_dir()) + "/" + context_.identifier;
}

Service* App::service(std::string_view name) {
  for (auto* list : {&services_, &core_services_})
    for (auto& s : *list)
      if (s->name() == name) return s.get();
  return nullptr;
}

void App::handle_page_call(Window& window, Invoke call) {
  (void)window;
  try {
    static const DenyAll deny_all;  // a context without a permission table grants nothing
    const Authority& authority = context_.authority ? *context_.authority : deny_all;
    Route route = route_call(call.cmd, call.caller, authority,
                             [this](std::string_view name) { return service(name) != nullptr; });
    switch (route.kind) {
      case Route::Kind::Refused:
        call.responder->reject(route.error);
        return;
      case Route::Kind::Service: {
        Service* svc = service(route.service);
        if (!svc->handle(route.op, call, route.scopes)) call.responder->reject("Command " + call.cmd + " not found");
        return;
      }
      case Route::Kind::Command:
        if (!command_handler_ || !command_handler_(*this, call))
          call.responder->reject("Command " + call.cmd + " not found");
        return;
    }
  } catch (const std::exception& e) {
    call.responder->reject(e.what());
  }
}

Window* App::create_window(const WindowConfig& cfg, std::string* error) {
  // WebKit aborts the whole process when it cannot start its helpers; say why and end the start instead.
  if (auto missing = missing_web_helper(web_helper_dir())) {
    *error = *missing;
    return nullptr;
  }
  auto w = std::unique_ptr<Window>(new Window());
  w->label_ = cfg.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) {
    *error = "failed to create the window " + cfg.label;
    return nullptr;
  }
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_window_set_resizable(gw, cfg.resizable);
  gtk_window_set_decorated(gw, cfg.decorations);
  gtk_window_set_keep_above(gw, cfg.always_on_top);
  gtk_window_set_keep_below(gw, cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, cfg.skip_taskbar);
  gtk_window_set_accept_focus(gw, cfg.focusable);
  gtk_window_set_focus_on_map(gw, cfg.focus);
  gtk_window_set_deletable(gw, cfg.closable);
  if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (context_.default_icon.size() == context_.default_icon_width * context_.default_icon_height * 4 &&
      context_.default_icon_width > 0) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(context_.default_icon_width),
                                               static_cast<int>(context_.default_icon_height),
                                               static_cast<int>(context_.default_icon_width * 4), nullptr,
                                               nullptr);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }
  if (cfg.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(on_draw_clear), nullptr);
    g_signal_connect(win, "size-allocate",
                     G_CALLBACK(+[](GtkWidget* widget, GdkRectangle*, gpointer) { fit_shape_to_card(widget); }),
                     nullptr);
    g_signal_connect_object(screen, "composited-changed", G_CALLBACK(fit_shape_to_card), win, G_CONNECT_SWAPPED);
  }

  std::string data = data_dir();
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + context_.identifier;
  WebKitWebContext* ctx = web_context(data, cache);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string init = ipc_init_script(cfg.label);
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  std::string bridge = ipc_bridge_script(kBridgeHandler);
  WebKitUserScript* bridge_script =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge_script);
  webkit_user_script_unref(bridge_script);
  for (bool from_bridge : {true, false}) {
    const char* name = from_bridge ? kBridgeHandler : "zavri";
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name,
                                                                           from_bridge ? kBridgeWorld : nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_script_message),
                          new MessageTarget{w.get(), from_bridge},
                          [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); },
                          GConnectFlags(0));
  }
  if (g_bench) {
    std::string bench = bench_frame_script();
    WebKitUserScript* bs = webkit_user_script_new(bench.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bs);
    webkit_user_script_unref(bs);
    webkit_user_content_manager_register_script_message_handler(ucm, "zavriBench");
    g_signal_connect(ucm, "script-message-received::zavriBench", G_CALLBACK(on_bench_message), nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // A small card without animation or video gains nothing from GPU compositing, while setting it up
  // costs start-up time and memory (hundreds of milliseconds and ~70 MiB where GL is software).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            g_automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA clear = {0, 0, 0, 0};
  if (cfg.transparent) webkit_web_view_set_background_color(view, &clear);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), w.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Drop a page's event listeners when it is replaced by a new document.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const std::string& label = static_cast<Window*>(data)->label();
                     core::forget_listeners(*g_app, label);
                     if (Service* http = g_app->service("http")) http->page_replaced(label);
                   }),
                   w.get());
  // A web process that dies before the page ever loaded cannot run at all: that ends the start.
  // One that crashes later leaves an empty window; bring the page back.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) g_page_loaded = true;
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     if (!g_page_loaded) fatal("Failed to setup app: the web view's process could not start");
                     webkit_web_view_reload(v);
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  // Centring is for the first show only; later shows keep where the user left the window.
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_NONE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     WindowEvent ev{WindowEvent::Kind::Destroyed};
                     dispatch_window_event(self, ev);
                     self->window_ = nullptr;
                     self->web_view_ = nullptr;
                   }),
                   w.get());

  w->window_ = win;
  w->web_view_ = view;
  std::string url = kPageOrigin + cfg.url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (cfg.visible) {
    gtk_widget_show(win);
    if (cfg.focus) gtk_window_present_with_time(gw, server_time(win));
  }
  Window* raw = w.get();
  windows_.emplace(cfg.label, std::move(w));
  return raw;
}

// --- Builder ----------------------------------------------------------------------------------

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(std::function<std::optional<std::string>(App&)> step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(std::function<bool(App&, Invoke&)> handler) {
  command_handler_ = std::move(handler);
  return *this;
}

void Builder::run(AppContext context) {
  bind_main_thread();
  g_automation = env_is("ZAVRI_AUTOMATION", "1") && std::getenv("WEBKIT_INSPECTOR_SERVER");
  g_bench = env_is("ZAVRI_BENCH", "1");
  if (!gtk_init_check(nullptr, nullptr))
    fatal("error while running application: failed to initialise GTK (no display?)");
  follow_desktop_color_scheme();

  auto* app = new App(std::move(context));
  g_app = app;
  app->setup_ = std::move(setup_);
  app->command_handler_ = std::move(command_handler_);
  app->core_services_ = core::make_core_services();
  for (auto& s : app->core_services_) s->start(*app);
  GError* error = nullptr;
  g_pool = g_thread_pool_new(run_pooled, nullptr, 16, FALSE, &error);
  if (!g_pool) fatal(std::string("error while running application: ") + (error ? error->message : "no thread pool"));

  for (auto& s : services_) {
    app->services_.push_back(std::move(s));
    if (auto err = app->services_.back()->start(*app))
      fatal("error while running application: " + *err);
  }

  post_main([app] {
    for (const WindowConfig& cfg : app->context_.windows) {
      if (!cfg.create) continue;
      std::string err;
      if (!app->create_window(cfg, &err)) fatal("Failed to setup app: " + err);
    }
    if (app->setup_)
      if (auto err = app->setup_(*app)) fatal("Failed to setup app: " + *err);
  });

  gtk_main();

  // Exit sequence: services release what they hold (the single-instance lock among them), then the
  // windows go with the process.
  for (auto it = app->services_.rbegin(); it != app->services_.rend(); ++it) (*it)->stop(*app);
  for (auto it = app->core_services_.rbegin(); it != app->core_services_.rend(); ++it) (*it)->stop(*app);
  for (auto& [label, w] : app->windows_)
    if (w->window_) gtk_widget_destroy(w->window_);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(g_exit_code);
}

}  // namespace host
