/*
 * Builds and runs the application. The host services are registered, and the one named "http" is
 * wrapped so that a failed start names the data path at fault. The set-up step and the command
 * dispatcher are installed, and the application context is built on a separate thread with a
 * larger stack before the builder runs. The set-up step builds the tray, makes a close request
 * hide the main window, and registers the default hotkey. A second start of the program shows and
 * focuses that window.
 */
#include "app/app.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/commands.h"

namespace zavri {

namespace {
// 8 MiB, the stack size named in the fatal message when the thread cannot be created.
constexpr std::size_t kManifestStack = 8u * 1024u * 1024u;

struct ManifestJob {
  host::AppContext context;
  // Set only once build_app_context has returned without throwing; after the join it is the only
  // sign of success.
  bool finished = false;
};

void* build_manifest(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
  // No exception may leave the thread function; both handlers print a message and leave finished
  // false.
  try {
    job->context = host::build_app_context(host::embedded_assets());
    job->finished = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the application manifest builder failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "the application manifest builder failed\n");
  }
  return nullptr;
}
// The HTTP service's start works on the per-user data folder and the cookie file in it, and its error
// is the system's text alone; the fatal message names the path that failed.
class NamesDataPathOnFailure final : public host::Service {
 public:
  // Every call is forwarded to the wrapped service; only the error text of start is changed.
  explicit NamesDataPathOnFailure(std::unique_ptr<host::Service> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  std::optional<std::string> start(host::App& app) override {
    auto error = inner_->start(app);
    // For example, a writable data folder "/data" and the error "Permission denied" give
    // "/data/.cookies: Permission denied".
    if (error) return data_path_at_fault(app.data_dir()) + ": " + *error;
    return error;
  }
  bool handle(const std::string& op, host::Invoke& call, const host::CallScopes& scopes) override {
    return inner_->handle(op, call, scopes);
  }
  void stop(host::App& app) override { inner_->stop(app); }

 private:
  std::unique_ptr<host::Service> inner_;
};

}  // namespace

std::string data_path_at_fault(const std::string& data_dir) {
  struct stat st;
  // The folder is named when stat fails, when it is not a directory, or when this process may not
  // write in or search it; otherwise the cookie file inside it is named.
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(data_dir.c_str(), W_OK | X_OK) != 0)
    return data_dir;
  return data_dir + "/.cookies";
}

host::AppContext build_context_on_big_stack() {
  ManifestJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_manifest, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc is both passed to
  // strerror and printed.
  if (rc != 0)
    host::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                std::to_string(rc) + ")");
  // Join before reading job: the thread writes its fields, and job lives in this frame.
  pthread_join(thread, nullptr);
  if (!job.finished) {
    std::fprintf(stderr, "error while building the application manifest\n");
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors; the exit status is 101.
    _exit(101);
  }
  return std::move(job.context);
}

void on_main_window_event(host::Window& main, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::CloseRequested) return;
  // Closing is vetoed and the window is only hidden, so the process keeps running and the window
  // can be shown again.
  event.prevent_close = true;
  main.hide();
}

void on_second_instance(host::App& app, const std::vector<std::string>&, const std::string&) {
  if (host::Window* main = app.window("main")) {
    main->show();
    main->set_focus();
  }
}

std::optional<std::string> setup_app(host::App& app) {
  // The tray comes first; its error ends set-up before the close handler and the hotkey are
  // installed.
  if (auto err = build_tray(app)) return err;
  if (host::Window* main = app.window("main"))
    main->on_event([main](host::WindowEvent& e) { on_main_window_event(*main, e); });
  register_default_hotkey(app);
  return std::nullopt;
}

void run_app() {
  host::Builder builder;
  for (auto& service : make_services()) {
    // Only the service named "http" is wrapped; every service is registered in the order
    // make_services returns.
    if (service->name() == "http") service = std::make_unique<NamesDataPathOnFailure>(std::move(service));
    builder.plugin(std::move(service));
  }
  builder.setup(setup_app).invoke_handler(
      [](host::App& app, host::Invoke& call) { return dispatch_command(app, call); });
  // The context is fully built, and its thread joined, before run starts.
  builder.run(build_context_on_big_stack());
}

void process_entry() { run_app(); }

}  // namespace zavri
