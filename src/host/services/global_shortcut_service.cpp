/*
 * Wraps an X11 shortcut table whose callback sends each event to the one handler, but only after
 * start has stored the app. Registration calls run on the main thread through run_on_main, which
 * hands back their result.
 */
#include "host/services/global_shortcut_service.h"

#include "host/main_thread.h"

namespace host {

GlobalShortcutService::GlobalShortcutService(Handler handler)
    : handler_(std::move(handler)),
      shortcuts_([this](const platform::Shortcut& s, const platform::ShortcutEvent& e) {
        // Events that arrive before start, or with an empty handler, are dropped.
        if (app_ && handler_) handler_(*app_, s, e);
      }) {}

std::optional<std::string> GlobalShortcutService::start(App& app) {
  app_ = &app;
  return shortcuts_.start();
}

void GlobalShortcutService::stop(App&) { shortcuts_.stop(); }

std::optional<std::string> GlobalShortcutService::register_shortcut(const platform::Shortcut& shortcut) {
  return run_on_main([&] { return shortcuts_.register_shortcut(shortcut); });
}

std::optional<std::string> GlobalShortcutService::unregister_all() {
  return run_on_main([&] { return shortcuts_.unregister_all(); });
}

}  // namespace host
