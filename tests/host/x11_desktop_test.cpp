#include <gtest/gtest.h>
// Xlib's macros would break the test framework's headers; they come after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/x11_shortcuts.h"

extern char** environ;

namespace {

using platform::Shortcut;
using platform::ShortcutState;

const Shortcut kCtrlShiftD{platform::kControl | platform::kShift, "D"};

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int g_probe_error = 0;
int probe_handler(Display*, XErrorEvent* e) {
  g_probe_error = e->error_code;
  return 0;
}

// Runs a virtual X server of its own for the shortcut tests.
class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_program("Xvfb")) return;
    // Parallel test processes start servers side by side; one that lost the race for a display is
    // replaced, so that no process drives (or changes the keyboard of) another one's server.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      start_server();
      if (!ready_) TearDownTestSuite();
    }
  }
  static void start_server() {
    // -displayfd lets the server pick a free display.
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd_text = std::to_string(fds[1]);
    // -noreset: a keyboard layout set while no other client is connected must outlive its setter.
    // A screen height of its own tells this process's server from another one.
    const int height = 480 + static_cast<int>(getpid() % 256);
    const std::string screen = "640x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                          screen.c_str(), nullptr};
    int spawned = posix_spawnp(&server_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      return;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    for (int i = 0; i < 100; ++i) {
      if (Display* d = XOpenDisplay(display.c_str())) {
        ready_ = DisplayHeight(d, DefaultScreen(d)) == height;
        XCloseDisplay(d);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = 0;
    }
  }

  void SetUp() override {
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(ready_) << "Xvfb did not start";
  }

  void record(const Shortcut&, const platform::ShortcutEvent& e) {
    std::lock_guard lock(mutex_);
    states_.push_back(e.state);
  }
  void clear_states() {
    std::lock_guard lock(mutex_);
    states_.clear();
  }
  std::vector<ShortcutState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Runs the main loop until the condition holds (or gives up after a while).
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static pid_t server_;
  static bool ready_;
  std::mutex mutex_;
  std::vector<ShortcutState> states_;
};

pid_t X11DesktopTest::server_ = 0;
bool X11DesktopTest::ready_ = false;

TEST_F(X11DesktopTest, HoldingTheKeysGivesOnePressAndOneRelease) {
  platform::X11Shortcuts shortcuts([this](const Shortcut& s, const platform::ShortcutEvent& e) { record(s, e); });
  ASSERT_EQ(shortcuts.start(), std::nullopt);
  ASSERT_EQ(shortcuts.register_shortcut(kCtrlShiftD), std::nullopt);
  // Registering the same combination again after dropping all succeeds.
  ASSERT_EQ(shortcuts.unregister_all(), std::nullopt);
  ASSERT_EQ(shortcuts.register_shortcut(kCtrlShiftD), std::nullopt);

  ASSERT_EQ(std::system("xdotool keydown ctrl+shift+d"), 0);
  ASSERT_TRUE(pump_until([&] { return !states().empty(); }));
  EXPECT_EQ(states(), std::vector<ShortcutState>{ShortcutState::Pressed});
  ASSERT_EQ(std::system("sleep 1.5"), 0);  // long enough for the server to repeat the held key
  ASSERT_EQ(std::system("xdotool keyup d keyup shift keyup ctrl"), 0);
  ASSERT_TRUE(pump_until([&] { return states().size() >= 2; }));
  EXPECT_EQ(states(), (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
}

// Sets the server's keyboard layout, as a user's desktop would (and back to US at the end of the test).
class KeyboardLayout {
 public:
  explicit KeyboardLayout(const std::string& args) { set(args); }
  ~KeyboardLayout() { set("-layout us"); }
  static void set(const std::string& args) {
    ASSERT_EQ(std::system(("setxkbmap " + args).c_str()), 0) << args;
  }
};

// The key code that types the keysym on the server's present keyboard, as a test client sees it.
KeyCode key_typing(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  KeyCode code = XKeysymToKeycode(d, sym);
  XCloseDisplay(d);
  return code;
}

// Presses Ctrl+Shift with the key code (and lets go of all three).
void press_ctrl_shift(KeyCode code) {
  Display* d = XOpenDisplay(nullptr);
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L);
  for (KeyCode k : {ctrl, shift, code}) XTestFakeKeyEvent(d, k, True, CurrentTime);
  for (KeyCode k : {code, shift, ctrl}) XTestFakeKeyEvent(d, k, False, CurrentTime);
  XCloseDisplay(d);
}

TEST_F(X11DesktopTest, HotkeyKeepsItsKeyInEveryLayout) {
  const KeyCode us_d = key_typing(XK_d), us_h = key_typing(XK_h), us_e = key_typing(XK_e);
  struct Case {
    const char* layout;  // setxkbmap arguments, set before the combination is registered
    KeyCode key;         // the key that must fire Ctrl+Shift+D
  } cases[] = {
      {"-layout ru", us_d},                  // no Latin letters at all: the D key of a US keyboard
      {"-layout ru,us", us_d},               // the Latin letter in another group
      {"-layout us -variant dvorak", us_h},  // a Latin layout: the key that types d
      {"-layout us", us_d},
  };
  for (const Case& c : cases) {
    KeyboardLayout layout(c.layout);
    clear_states();
    platform::X11Shortcuts shortcuts([this](const Shortcut& s, const platform::ShortcutEvent& e) { record(s, e); });
    ASSERT_EQ(shortcuts.start(), std::nullopt);
    ASSERT_EQ(shortcuts.register_shortcut(kCtrlShiftD), std::nullopt) << c.layout;
    press_ctrl_shift(c.key);
    EXPECT_TRUE(pump_until([&] { return states().size() >= 2; })) << c.layout;
    // Another key does not fire it.
    press_ctrl_shift(us_e);
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(states().size(), 2u) << c.layout;
  }
}

TEST_F(X11DesktopTest, HotkeyFollowsALayoutSwitchedWhileRunning) {
  const KeyCode us_d = key_typing(XK_d), us_h = key_typing(XK_h);
  KeyboardLayout layout("-layout us");
  platform::X11Shortcuts shortcuts([this](const Shortcut& s, const platform::ShortcutEvent& e) { record(s, e); });
  ASSERT_EQ(shortcuts.start(), std::nullopt);
  ASSERT_EQ(shortcuts.register_shortcut(kCtrlShiftD), std::nullopt);
  const std::pair<const char*, KeyCode> switches[] = {
      {"-layout us -variant dvorak", us_h},
      {"-layout ru", us_d},
      {"-layout us", us_d},
  };
  for (const auto& [args, key] : switches) {
    KeyboardLayout::set(args);
    clear_states();
    // The service follows the change on its own time: press until it fires (or the wait ends).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (states().empty() && std::chrono::steady_clock::now() < deadline) {
      press_ctrl_shift(key);
      pump_until([&] { return !states().empty(); }, std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(states().empty()) << args;
    // Its release too, so that no watcher outlives the test.
    EXPECT_TRUE(pump_until([&] { auto s = states(); return !s.empty() && s.back() == ShortcutState::Released; })) << args;
  }
}

TEST_F(X11DesktopTest, KeyboardSendsTheCopyKeyInEveryLayout) {
  const KeyCode us_c = key_typing(XK_c);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask);
  XMapWindow(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  for (const char* args : {"-layout ru", "-layout us,ru", "-layout us -variant dvorak"}) {
    KeyboardLayout layout(args);
    const KeyCode typing_c = key_typing(XK_c);  // none under a Cyrillic layout alone
    auto keyboard = platform::XTestKeyboard::create();
    ASSERT_NE(keyboard, nullptr);
    EXPECT_TRUE(keyboard->click_char(U'c')) << args;
    std::vector<unsigned> pressed;
    pump_until([&] {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress) pressed.push_back(e.xkey.keycode);
      }
      return !pressed.empty();
    }, std::chrono::seconds(2));
    EXPECT_EQ(pressed, std::vector<unsigned>{typing_c ? typing_c : us_c}) << args;
  }
  XCloseDisplay(d);
}

TEST_F(X11DesktopTest, CombinationHeldByAnotherClientIsNotRegistered) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode d = XKeysymToKeycode(other, XK_d);
  Window root = DefaultRootWindow(other);
  // The other client holds only the Caps Lock variant, so a partial grab would be left behind.
  XGrabKey(other, d, ControlMask | ShiftMask | LockMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  platform::X11Shortcuts shortcuts([this](const Shortcut& s, const platform::ShortcutEvent& e) { record(s, e); });
  ASSERT_EQ(shortcuts.start(), std::nullopt);
  auto error = shortcuts.register_shortcut(kCtrlShiftD);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("already registered"), std::string::npos) << *error;
  EXPECT_EQ(shortcuts.registered_count(), 0u);

  // Nothing of the attempt is left: a third client can take the plain variant.
  Display* third = XOpenDisplay(nullptr);
  ASSERT_NE(third, nullptr);
  g_probe_error = 0;
  XErrorHandler previous = XSetErrorHandler(probe_handler);
  XGrabKey(third, d, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(third, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(g_probe_error, 0);
  XCloseDisplay(third);
  XCloseDisplay(other);
}

TEST_F(X11DesktopTest, ClipboardTextIsReadAsUtf8CutAtNul) {
  const std::pair<std::string, std::string> cases[] = {
      {"printf '  h\\303\\251llo \\n'", "  h\u00e9llo \n"},  // unchanged: trimming is the capture's
      {"printf 'ab\\000cd'", "ab"},
      {"head -c 1000000 /dev/zero | tr '\\000' x", std::string(1000000, 'x')},  // an incremental transfer
  };
  for (const auto& [producer, expected] : cases) {
    ASSERT_EQ(std::system((producer + " | xclip -selection clipboard -i").c_str()), 0);
    std::string text;
    // xclip serves the selection from a child process that may take a moment to own it.
    ASSERT_TRUE(pump_until([&] { return (text = platform::read_clipboard_text()) == expected; })) << producer;
  }
  ASSERT_EQ(std::system("printf 'x' | xclip -selection clipboard -i -t image/png"), 0);
  EXPECT_TRUE(pump_until([&] { return platform::read_clipboard_text().empty(); }));
}

TEST_F(X11DesktopTest, KeyboardSendsControlCToTheFocusedWindow) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
  XMapWindow(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  {
    auto keyboard = platform::XTestKeyboard::create();
    ASSERT_NE(keyboard, nullptr);
    EXPECT_TRUE(keyboard->control(true));
    EXPECT_TRUE(keyboard->click_char(U'c'));
    EXPECT_TRUE(keyboard->control(false));
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(pump_until([&] {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      seen.push_back(std::string(e.type == KeyPress ? "down " : "up ") + XKeysymToString(sym) +
                     ((e.xkey.state & ControlMask) ? " +ctrl" : ""));
    }
    return seen.size() >= 4;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"down Control_L", "down c +ctrl", "up c +ctrl", "up Control_L +ctrl"}));
  XCloseDisplay(d);
}

}  // namespace
