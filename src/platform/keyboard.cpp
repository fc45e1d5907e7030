#include "platform/keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace platform {

std::unique_ptr<XTestKeyboard> XTestKeyboard::create() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(display));
}

XTestKeyboard::~XTestKeyboard() {
  for (unsigned code : held_) XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XCloseDisplay(display_);  // flushes
}

bool XTestKeyboard::send(unsigned keycode, bool down) {
  if (!XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime)) return false;
  if (down) {
    held_.push_back(keycode);
  } else {
    held_.erase(std::remove(held_.begin(), held_.end(), keycode), held_.end());
  }
  return true;
}

bool XTestKeyboard::control(bool down) {
  KeyCode code = XKeysymToKeycode(display_, XK_Control_L);
  if (!code) return false;
  bool ok = send(code, down);
  XFlush(display_);
  return ok;
}

bool XTestKeyboard::click_char(char32_t c) {
  // Looked up in the active layout group only, so that the key is the one that types c now.
  KeySym wanted = c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c);
  XkbStateRec state{};
  int group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  KeyCode found = 0;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code) {
    int groups = XkbKeyNumGroups(xkb, code);
    if (groups == 0) continue;
    int g = group < groups ? group : group % groups;  // keys with fewer groups wrap
    int levels = std::min<int>(XkbKeyGroupWidth(xkb, code, g), 2);
    for (int level = 0; level < levels && !found; ++level)
      if (XkbKeySymEntry(xkb, code, level, g) == wanted) found = static_cast<KeyCode>(code);
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (!found) return false;
  bool ok = send(found, true) && send(found, false);
  XFlush(display_);
  return ok;
}

}  // namespace platform
