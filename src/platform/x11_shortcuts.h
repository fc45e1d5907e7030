#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accelerator.h"

namespace platform {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  unsigned id = 0;  // identity of the registration that fired
  ShortcutState state = ShortcutState::Pressed;
};

// Desktop-wide key combinations on X11. Each registered combination is grabbed on the root window
// for every lock-key variant; a press is reported on the thread that runs GLib's default main
// context, its release from a watcher thread that polls the key every 50 ms. Holding the keys gives
// one press and one release. Start, stop and registration are called on that main-context thread.
class X11Shortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, const ShortcutEvent&)>;

  explicit X11Shortcuts(Handler handler);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // Opens the X connections and watches for presses on the default main context.
  std::optional<std::string> start();
  void stop();

  std::optional<std::string> register_shortcut(const Shortcut& shortcut);
  std::optional<std::string> unregister_all();
  // These two may be asked from any thread.
  bool is_registered(const Shortcut& shortcut) const;
  std::size_t registered_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
