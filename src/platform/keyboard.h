#pragma once
#include <memory>
#include <vector>

typedef struct _XDisplay Display;

namespace platform {

// Synthesised key events (XTest) on a connection of its own, delivered to the focused window.
class XTestKeyboard {
 public:
  // Nothing when the display or the XTest extension is not available.
  static std::unique_ptr<XTestKeyboard> create();
  ~XTestKeyboard();  // releases keys that it still holds down
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  bool control(bool down);
  // Down and up of the key that types the character in the current layout; false when no key does.
  bool click_char(char32_t c);

 private:
  explicit XTestKeyboard(Display* display) : display_(display) {}
  bool send(unsigned keycode, bool down);
  Display* display_;
  std::vector<unsigned> held_;
};

}  // namespace platform
