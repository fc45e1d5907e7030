#pragma once
#include <memory>
#include <vector>

typedef struct _XDisplay Display;

namespace platform {

// The key code of the key that the key symbol names, the way a Windows virtual key names a key: the
// key that types it in the active layout group, else in any group, else, for a letter or a digit, the
// key at its place on a US keyboard (so Ctrl+C and Ctrl+Shift+D keep their keys under a Cyrillic or
// Greek layout). 0 when the keyboard has none.
unsigned keycode_for(Display* display, unsigned long keysym);

// Synthesised key events (XTest) on a connection of its own, delivered to the focused window.
class XTestKeyboard {
 public:
  // Nothing when the display or the XTest extension is not available.
  static std::unique_ptr<XTestKeyboard> create();
  ~XTestKeyboard();  // releases keys that it still holds down
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  bool control(bool down);
  // Down and up of the key that `keycode_for` finds for the character; false when there is none.
  bool click_char(char32_t c);

 private:
  explicit XTestKeyboard(Display* display) : display_(display) {}
  bool send(unsigned keycode, bool down);
  Display* display_;
  std::vector<unsigned> held_;
};

}  // namespace platform
