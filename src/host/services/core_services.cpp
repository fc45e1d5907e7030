/*
 * Builds the built-in services and routes emit_event and forget_listeners to the event service.
 * The event service keeps page listeners per web view and delivers an event by evaluating a
 * runCallback call in each matching listener's web view. The window service acts on and queries a
 * GTK window, and the app service reports fields of the app's context.
 */
#include "host/services/core_services.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/app.h"
#include "host/services/path_service.h"

namespace host::core {

namespace {

// Empty when the key is absent or not a string, so callers test empty() rather than presence.
std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One subscription: event name, originating web view, the page's callback id and the id handed
// back for unlisten.
struct Listener {
  std::string event;
  std::string webview;
  std::int64_t handler = 0;
  std::int64_t id = 0;
};

class EventService final : public Service {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(const std::string& op, Invoke& call, const CallScopes&) override {
    if (op == "listen") {
      std::string event = string_arg(call.args, "event");
      auto h = call.args.find("handler");
      if (event.empty() || h == call.args.end() || !h->is_number_integer()) {
        call.responder->reject("invalid args for command plugin:event|listen");
        return true;
      }
      // Ids come from a pre-increment, so the first listener gets 1; the page's handler number is
      // kept as given.
      Listener l{event, call.caller.webview_label, h->get<std::int64_t>(), ++next_id_};
      listeners_.push_back(l);
      call.responder->resolve(l.id);
      return true;
    }
    if (op == "unlisten") {
      auto id = call.args.find("eventId");
      if (id != call.args.end() && id->is_number_integer()) {
        std::int64_t v = id->get<std::int64_t>();
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == v; });
      }
      // An unknown, missing or non-integer eventId removes nothing and still resolves.
      call.responder->resolve(nullptr);
      return true;
    }
    if (op == "emit" || op == "emit_to") {
      std::string event = string_arg(call.args, "event");
      // A missing payload is sent as null; emit and emit_to both reach every listener of the event
      // in any web view.
      Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
      if (app_) emit(*app_, event, payload);
      call.responder->resolve(nullptr);
      return true;
    }
    return false;
  }

  std::optional<std::string> start(App& app) override {
    app_ = &app;
    return std::nullopt;
  }

  void emit(App& app, const std::string& event, const Json& payload) {
    for (const Listener& l : listeners_) {
      if (l.event != event) continue;
      Window* w = app.window(l.webview);
      if (!w || !w->web_view()) continue;
      Json data{{"event", event}, {"id", l.id}, {"payload", payload}};
      // Checks that the internals object exists before calling, and dumps with invalid UTF-8
      // replaced rather than throwing. Handler 7 gives
      // runCallback(7,{"event":...,"id":...,"payload":...}), and the result is not awaited.
      std::string script = "window.__ZAVRI_INTERNALS__&&window.__ZAVRI_INTERNALS__.runCallback(" +
                           std::to_string(l.handler) + "," +
                           data.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
      webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  }

  // Drops every listener of a web view whose page was replaced, since the callbacks it names are
  // gone.
  void forget(const std::string& webview) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
  }

 private:
  App* app_ = nullptr;
  std::vector<Listener> listeners_;
  std::int64_t next_id_ = 0;
};

class WindowService final : public Service {
 public:
  std::string_view name() const override { return "window"; }
  std::optional<std::string> start(App& app) override {
    app_ = &app;
    return std::nullopt;
  }

  bool handle(const std::string& op, Invoke& call, const CallScopes&) override {
    std::string label = string_arg(call.args, "label");
    // Without a label argument the operation acts on the caller's own window.
    if (label.empty()) label = call.caller.window_label;
    Window* w = app_->window(label);
    if (!w || !w->gtk_window()) {
      call.responder->reject("window not found");
      return true;
    }
    GtkWindow* gw = GTK_WINDOW(w->gtk_window());
    // Captured by reference and used only before handle returns; false rejects naming the
    // operation, e.g. "the window refused close".
    auto done = [&](bool ok) {
      if (ok)
        call.responder->resolve(nullptr);
      else
        call.responder->reject("the window refused " + op);
    };
    // Each line answers, then yields true through the comma operator.
    if (op == "show") return done(w->show()), true;
    if (op == "hide") return done(w->hide()), true;
    if (op == "set_focus") return done(w->set_focus()), true;
    if (op == "close") return done(w->close()), true;
    if (op == "start_dragging") return done(w->start_dragging()), true;
    if (op == "internal_toggle_maximize") {
      // A non-resizable window ignores the request, yet the call resolves.
      if (gtk_window_get_resizable(gw)) w->toggle_maximize();
      call.responder->resolve(nullptr);
      return true;
    }
    if (op == "is_visible") return call.responder->resolve(w->is_visible()), true;
    if (op == "is_focused") return call.responder->resolve(static_cast<bool>(gtk_window_is_active(gw))), true;
    if (op == "is_decorated") return call.responder->resolve(static_cast<bool>(gtk_window_get_decorated(gw))), true;
    if (op == "is_resizable") return call.responder->resolve(static_cast<bool>(gtk_window_get_resizable(gw))), true;
    if (op == "is_maximized") return call.responder->resolve(static_cast<bool>(gtk_window_is_maximized(gw))), true;
    if (op == "title") return call.responder->resolve(std::string(gtk_window_get_title(gw) ?: "")), true;
    if (op == "scale_factor")
      return call.responder->resolve(gtk_widget_get_scale_factor(w->gtk_window())), true;
    if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0, scale = gtk_widget_get_scale_factor(w->gtk_window());
      gtk_window_get_size(gw, &width, &height);
      // Values are GTK's logical figures times the scale factor: 800 by 600 at scale 2 reports
      // 1600 by 1200; inner and outer are answered alike.
      call.responder->resolve(Json{{"width", width * scale}, {"height", height * scale}});
      return true;
    }
    if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0, scale = gtk_widget_get_scale_factor(w->gtk_window());
      gtk_window_get_position(gw, &x, &y);
      call.responder->resolve(Json{{"x", x * scale}, {"y", y * scale}});
      return true;
    }
    return false;
  }

 private:
  App* app_ = nullptr;
};

class AppInfoService final : public Service {
 public:
  std::string_view name() const override { return "app"; }
  std::optional<std::string> start(App& app) override {
    app_ = &app;
    return std::nullopt;
  }
  bool handle(const std::string& op, Invoke& call, const CallScopes&) override {
    // app_ is read without a check, so start must have run.
    const AppContext& c = app_->context();
    if (op == "name") return call.responder->resolve(c.package.name), true;
    if (op == "version") return call.responder->resolve(c.version), true;
    if (op == "identifier") return call.responder->resolve(c.identifier), true;
    return false;
  }

 private:
  App* app_ = nullptr;
};

// A granted area of the host that the page never calls: known to the host, no operations.
class QuietArea final : public Service {
 public:
  // The inherited handle returns false for every op; only the name matters, letting routing find
  // the service.
  explicit QuietArea(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

EventService* g_events = nullptr;

}  // namespace

std::vector<std::unique_ptr<Service>> make_core_services() {
  std::vector<std::unique_ptr<Service>> list;
  auto events = std::make_unique<EventService>();
  // The list owns the event service; the global keeps a plain pointer, valid while the list lives,
  // and both free functions do nothing while it is null.
  g_events = events.get();
  list.push_back(std::move(events));
  list.push_back(std::make_unique<WindowService>());
  list.push_back(std::make_unique<AppInfoService>());
  list.push_back(std::make_unique<PathService>());
  for (const char* area : {"image", "menu", "resources", "tray", "webview"})
    list.push_back(std::make_unique<QuietArea>(area));
  return list;
}

void emit_event(App& app, const std::string& event, const Json& payload) {
  if (g_events) g_events->emit(app, event, payload);
}

void forget_listeners(App&, const std::string& webview_label) {
  if (g_events) g_events->forget(webview_label);
}

}  // namespace host::core

