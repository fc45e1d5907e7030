/*
 * Ties the global shortcut service to selection capture. A press starts a detached thread running
 * capture_selection. set_hotkey and register_default_hotkey find the service by name and register
 * a combination. set_hotkey drops every registration before adding the new one, so a failed
 * registration leaves none.
 */
#include "app/hotkey.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "app/capture.h"
#include "app/commands.h"

namespace zavri {
namespace {

host::GlobalShortcutService* shortcut_service(host::App& app) {
  // Null when no service is found or the one found is not a GlobalShortcutService.
  return dynamic_cast<host::GlobalShortcutService*>(app.service("global-shortcut"));
}

const char kNoService[] = "the global shortcut service is not running";

}  // namespace

void on_shortcut_event(host::App& app, const platform::Shortcut&, const platform::ShortcutEvent& event) {
  if (event.state != platform::ShortcutState::Pressed) return;
  try {
    // The thread is detached so the handler returns at once, since it runs under the service's
    // lock while capture sleeps and drives the keyboard. A system_error from std::thread, which
    // cannot start one, is fatal.
    std::thread(capture_selection, std::ref(app)).detach();
  } catch (const std::system_error& e) {
    host::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

std::optional<std::string> set_hotkey(host::App& app, const std::string& accelerator) {
  auto shortcut = platform::parse_accelerator(accelerator);
  // The accelerator is parsed before the service is touched, so unparsable text leaves the current
  // hotkey in place.
  if (!shortcut) return std::string("无法解析热键");
  auto* service = shortcut_service(app);
  if (!service) return std::string(kNoService);
  service->unregister_all();
  return service->register_shortcut(*shortcut);
}

void register_default_hotkey(host::App& app) {
  // Ctrl+Shift+D.
  const platform::Shortcut default_hotkey{platform::kControl | platform::kShift, "D"};
  auto* service = shortcut_service(app);
  auto error = service ? service->register_shortcut(default_hotkey) : std::optional<std::string>(kNoService);
  // A failure is only logged, and the program runs on without a hotkey.
  if (error) std::cerr << "[ZAVRI] 全局热键注册失败（可能已被占用）: " << *error << std::endl;
}

}  // namespace zavri
