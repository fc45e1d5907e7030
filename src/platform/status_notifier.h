#pragma once
// A tray icon published as a StatusNotifierItem on the session bus, its menu exported beside it as
// com.canonical.dbusmenu. The item registers with org.kde.StatusNotifierWatcher whenever a process
// owns that name (again after a panel restart) and reports whether a watcher holds it, so that the
// caller can show another kind of tray icon while none does.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Straight-alpha RGBA pixels as IconPixmap carries them: ARGB32 in network byte order.
std::vector<std::uint8_t> rgba_to_argb32(std::span<const std::uint8_t> rgba);

struct StatusNotifierMenuItem {
  std::string id;     // handed back when the item is chosen
  std::string label;  // shown as it is (no mnemonic)
};

struct StatusNotifierDescription {
  int icon_width = 0;
  int icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;  // straight alpha, rows top to bottom
  std::string tooltip;                  // the tooltip's title
  std::vector<StatusNotifierMenuItem> menu;
};

enum class StatusNotifierRequest { Activate, SecondaryActivate, ContextMenu };

class StatusNotifierItem {
 public:
  // Every handler runs on the main thread, after the tray host's call has been answered.
  struct Handlers {
    std::function<void(StatusNotifierRequest)> request;  // a click the tray host reports
    std::function<void(const std::string& id)> menu_item;  // an item chosen in the host's menu
    std::function<void(bool held)> watcher;  // whether a watcher holds the item (changes only)
  };

  StatusNotifierItem(StatusNotifierDescription description, Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Main thread: connects to the session bus without waiting for it. Where there is no bus the
  // watcher handler soon reports false.
  void start();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
