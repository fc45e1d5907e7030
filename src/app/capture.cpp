#include "app/capture.h"

#include <thread>

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/unicode_text.h"

namespace zavri {
namespace {

// Adapts the XTest keyboard to the simulator interface by forwarding each call.
class XKeyboard : public KeyboardSimulator {
 public:
  explicit XKeyboard(std::unique_ptr<platform::XTestKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  bool control(bool down) override { return keyboard_->control(down); }
  bool click_char(char32_t c) override { return keyboard_->click_char(c); }

 private:
  std::unique_ptr<platform::XTestKeyboard> keyboard_;
};

class XClipboard : public ClipboardReader {
 public:
  std::string read_text() override { return platform::read_clipboard_text(); }
};

class AppTarget : public CaptureTarget {
 public:
  explicit AppTarget(host::App& app) : app_(app) {}
  void show_and_focus_main() override {
    if (host::Window* main = app_.window("main")) {
      main->show();
      main->set_focus();
    }
  }
  void emit_selection(const std::string& text) override { app_.emit("zavri://selection", host::Json(text)); }

 private:
  host::App& app_;
};

}  // namespace

void run_capture(const CaptureParts& parts) {
  // With no keyboard the copy is skipped but the clipboard is still read, so whatever it already
  // holds is captured.
  if (auto keyboard = parts.make_keyboard()) {
    // Outcomes are ignored: a key that cannot be sent leaves the clipboard as it was.
    keyboard->control(true);
    keyboard->click_char(U'c');
    keyboard->control(false);
  }
  // The 150 ms pause gives the foreground application time to publish the copied text before it is
  // read.
  parts.wait(std::chrono::milliseconds(COPY_SETTLE_DELAY_MS));
  std::string text = parts.clipboard.read_text();
  std::string_view trimmed = platform::trim_white_space(text);
  // An empty or all-white-space clipboard shows nothing and emits nothing.
  if (trimmed.empty()) return;
  parts.target.show_and_focus_main();
  // The trimmed view points into text, so a string copy of it is emitted.
  parts.target.emit_selection(std::string(trimmed));
}

void capture_selection(host::App& app) {
  // The clipboard and target live in this frame for the whole run_capture call, which holds them
  // by reference.
  XClipboard clipboard;
  AppTarget target(app);
  run_capture(CaptureParts{
      [] () -> std::unique_ptr<KeyboardSimulator> {
        auto keyboard = platform::XTestKeyboard::create();
        if (!keyboard) return nullptr;
        return std::make_unique<XKeyboard>(std::move(keyboard));
      },
      clipboard, target, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }});
}

}  // namespace zavri
