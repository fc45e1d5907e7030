#pragma once
#include <functional>
#include <optional>
#include <string>

#include "host/service.h"
#include "platform/x11_shortcuts.h"

namespace host {

// "global-shortcut": no page operations; every combination's events go to one handler, called while
// the table of combinations is locked. Registration may be asked for from any thread: it runs on the
// main thread, and the caller waits for it.
class GlobalShortcutService : public Service {
 public:
  using Handler = std::function<void(App&, const platform::Shortcut&, const platform::ShortcutEvent&)>;

  explicit GlobalShortcutService(Handler handler);
  std::string_view name() const override { return "global-shortcut"; }
  std::optional<std::string> start(App& app) override;
  void stop(App& app) override;

  std::optional<std::string> register_shortcut(const platform::Shortcut& shortcut);
  std::optional<std::string> unregister_all();

 private:
  Handler handler_;
  App* app_ = nullptr;
  platform::X11Shortcuts shortcuts_;
};

}  // namespace host
