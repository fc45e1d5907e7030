#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.h"
#include "host/invoke.h"
#include "host/service.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace host {

class App;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed } kind;
  // For CloseRequested: set by a handler to keep the window open.
  bool prevent_close = false;
};

// A window of the application with its web view. Its methods may be called from any thread; they run
// on the main thread and answer whether the system accepted them.
class Window {
 public:
  const std::string& label() const { return label_; }
  bool show();
  bool hide();
  bool set_focus();
  bool close();  // a close request: handlers may veto it
  bool is_visible();
  bool toggle_maximize();
  bool start_dragging();
  // Window-event handler, called on the main thread.
  void on_event(std::function<void(WindowEvent&)> handler);

  // Main thread only.
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  friend class App;
  friend class Builder;
  friend struct WindowAccess;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
  // Counts shows and hides, so that a hide that waits for the page is dropped by a later show.
  unsigned visibility_serial_ = 0;
  // Last primary-button press inside the web view, for starting a move drag.
  struct Press {
    int button = 0;
    int root_x = 0, root_y = 0;
    unsigned time = 0;
  } last_press_;
};

// The running application. One per process, alive until the process ends; threads may keep references.
class App {
 public:
  const AppContext& context() const { return context_; }
  // Finds a window by label (any thread; nullptr when it does not exist yet).
  Window* window(std::string_view label);
  // Sends an event to every listener of every page (any thread).
  void emit(const std::string& event, const Json& payload);
  // Requests the exit sequence with this code (any thread); false when it could not be delivered.
  bool exit(int code);
  // Runs fn as a task on the asynchronous runtime (a small pool of worker threads).
  void spawn(std::function<void()> fn);
  // The per-user data folder: $XDG_DATA_HOME/<identifier>.
  std::string data_dir() const;
  // A service by name (main thread), or nullptr.
  Service* service(std::string_view name);
  // Routes one page call (main thread); the call is answered exactly once.
  void handle_page_call(Window& window, Invoke call);

 private:
  friend class Builder;
  friend struct AppImpl;
  explicit App(AppContext ctx);
  AppContext context_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::unique_ptr<Service>> core_services_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::function<std::optional<std::string>(App&)> setup_;
  std::function<bool(App&, Invoke&)> command_handler_;
  Window* create_window(const WindowConfig& cfg, std::string* error);
  friend class Window;
};

// Writes "<message>" to standard error and ends the process with code 101.
[[noreturn]] void fatal(const std::string& message);

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Service> service);
  Builder& setup(std::function<std::optional<std::string>(App&)> step);
  // Handles the program's own commands; returns false when the name is none of them.
  Builder& invoke_handler(std::function<bool(App&, Invoke&)> handler);
  // Creates the event loop, starts the services in order, runs the event loop. Never returns.
  [[noreturn]] void run(AppContext context);

 private:
  std::vector<std::unique_ptr<Service>> services_;
  std::function<std::optional<std::string>(App&)> setup_;
  std::function<bool(App&, Invoke&)> command_handler_;
};

}  // namespace host
