#include "platform/keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// XKB names of the keys that type a to z and 0 to 9 on a US keyboard.
constexpr const char* kUsLetterKeys[26] = {"AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08",
                                           "AC07", "AC08", "AC09", "AB07", "AB06", "AD09", "AD10", "AD01", "AD04",
                                           "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};
constexpr const char* kUsDigitKeys[10] = {"AE10", "AE01", "AE02", "AE03", "AE04",
                                          "AE05", "AE06", "AE07", "AE08", "AE09"};

const char* us_key_name(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return kUsLetterKeys[sym - XK_a];
  if (sym >= XK_A && sym <= XK_Z) return kUsLetterKeys[sym - XK_A];
  if (sym >= XK_0 && sym <= XK_9) return kUsDigitKeys[sym - XK_0];
  return nullptr;
}

// The key that types `sym` in `group` (-1: in any group), on its first two levels.
int key_in_group(XkbDescPtr xkb, KeySym sym, int group) {
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    int groups = XkbKeyNumGroups(xkb, code);
    for (int g = 0; g < groups; ++g) {
      if (group >= 0 && g != (group < groups ? group : group % groups)) continue;  // fewer groups wrap
      int levels = std::min<int>(XkbKeyGroupWidth(xkb, code, g), 2);
      for (int level = 0; level < levels; ++level)
        if (XkbKeySymEntry(xkb, code, level, g) == sym) return code;
    }
  }
  return 0;
}

int key_named(XkbDescPtr xkb, const char* name) {
  if (!name || !xkb->names || !xkb->names->keys) return 0;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
    if (std::strncmp(xkb->names->keys[code].name, name, XkbKeyNameLength) == 0) return code;
  return 0;
}

}  // namespace

unsigned keycode_for(Display* display, unsigned long keysym) {
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return 0;
  XkbStateRec state{};
  int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  int code = key_in_group(xkb, keysym, group);
  if (!code) code = key_in_group(xkb, keysym, -1);
  if (!code && us_key_name(keysym) && XkbGetNames(display, XkbKeyNamesMask, xkb) == Success)
    code = key_named(xkb, us_key_name(keysym));
  XkbFreeKeyboard(xkb, 0, True);
  return static_cast<unsigned>(code);
}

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
  KeySym wanted = c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c);
  KeyCode found = static_cast<KeyCode>(keycode_for(display_, wanted));
  if (!found) return false;
  bool ok = send(found, true) && send(found, false);
  XFlush(display_);
  return ok;
}

}  // namespace platform
