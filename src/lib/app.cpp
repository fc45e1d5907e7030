/*
 * Starts the application: builds the app context on a thread with an 8 MiB stack, adds the
 * services, the setup step and the command dispatcher to a Builder, then runs it. Closing the main
 * window only hides it, and a second launch shows and focuses it again. A failed context build
 * ends the process with status 101.
 */
#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "lib/commands.h"

namespace zavri {

namespace {
constexpr std::size_t kManifestStack = 8u * 1024u * 1024u;

struct ManifestJob {
  host::AppContext context;
  // Set only after the context is assigned, so any throw leaves it false and the caller exits.
  bool finished = false;
};

void* build_manifest(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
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
}  // namespace

// The thread is joined before job is read, so job on this stack outlives the builder thread and
// needs no locking.
host::AppContext build_context_on_big_stack() {
  ManifestJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_manifest, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    host::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                std::to_string(rc) + ")");
  pthread_join(thread, nullptr);
  if (!job.finished) {
    std::fprintf(stderr, "error while building the application manifest\n");
    std::fflush(stderr);
    // _exit skips exit handlers and stdio flushing, so stderr is flushed by hand first.
    _exit(101);
  }
  return std::move(job.context);
}

void on_main_window_event(host::Window& main, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::CloseRequested) return;
  // The close is cancelled and the window kept, so on_second_instance can show it again.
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
  if (auto err = build_tray(app)) return err;
  if (host::Window* main = app.window("main"))
    main->on_event([main](host::WindowEvent& e) { on_main_window_event(*main, e); });
  register_default_hotkey(app);
  return std::nullopt;
}

void run_app() {
  host::Builder builder;
  for (auto& service : make_services()) builder.plugin(std::move(service));
  builder.setup(setup_app).invoke_handler(
      [](host::App& app, host::Invoke& call) { return dispatch_command(app, call); });
  builder.run(build_context_on_big_stack());
}

void process_entry() { run_app(); }

}  // namespace zavri
