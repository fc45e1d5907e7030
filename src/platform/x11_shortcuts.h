#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/service.h"
#include "platform/accelerator.h"

namespace platform {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  unsigned id = 0;  // identity of the registration that fired
  ShortcutState state = ShortcutState::Pressed;
};

// Desktop-wide key combinations on X11. Each registered combination is grabbed on the root window
// for every lock-key variant; a press is reported on the main thread, its release from a watcher
// thread that polls the key every 50 ms. Holding the keys gives one press and one release.
class X11Shortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, const ShortcutEvent&)>;

  explicit X11Shortcuts(Handler handler);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // Opens the X connections and watches for presses on the main loop (main thread).
  std::optional<std::string> start();
  void stop();

  // Registration runs on the main thread (and waits when called elsewhere).
  std::optional<std::string> register_shortcut(const Shortcut& shortcut);
  std::optional<std::string> unregister_all();
  bool is_registered(const Shortcut& shortcut) const;
  std::size_t registered_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The "global-shortcut" host service: no page operations; every combination's events go to one
// handler, called while the table of combinations is locked.
class GlobalShortcutService : public host::Service {
 public:
  using Handler = std::function<void(host::App&, const Shortcut&, const ShortcutEvent&)>;

  explicit GlobalShortcutService(Handler handler);
  std::string_view name() const override { return "global-shortcut"; }
  std::optional<std::string> start(host::App& app) override;
  void stop(host::App& app) override;

  std::optional<std::string> register_shortcut(const Shortcut& shortcut);
  std::optional<std::string> unregister_all();

 private:
  Handler handler_;
  host::App* app_ = nullptr;
  X11Shortcuts shortcuts_;
};

}  // namespace platform
