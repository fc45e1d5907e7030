#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/app.h"

namespace zavri {

// The single wait between the copy keystroke and the clipboard read.
inline constexpr int COPY_SETTLE_DELAY_MS = 150;

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  virtual bool control(bool down) = 0;
  // Down and up of the key that types c; false when the layout has none.
  virtual bool click_char(char32_t c) = 0;
};

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The clipboard's text (cut at the first NUL), or empty when there is none.
  virtual std::string read_text() = 0;
};

// The application side of a capture; callable from any thread.
class CaptureTarget {
 public:
  virtual ~CaptureTarget() = default;
  virtual void show_and_focus_main() = 0;
  virtual void emit_selection(const std::string& text) = 0;
};

struct CaptureParts {
  // Nothing when no simulator can be created.
  std::function<std::unique_ptr<KeyboardSimulator>()> make_keyboard;
  ClipboardReader& clipboard;
  CaptureTarget& target;
  std::function<void(std::chrono::milliseconds)> wait;
};

// Copies the foreground application's selection and hands the trimmed text to the page.
void run_capture(const CaptureParts& parts);

// The body of a capture thread, on the real keyboard, clipboard and application.
void capture_selection(host::App& app);

}  // namespace zavri
