/*
 * Tests the capture sequence with fakes that log each call into one shared list, so the whole
 * order of keyboard, wait, clipboard and window steps can be compared at once. The text helpers
 * beside it are also tested: Unicode white-space trimming, cutting clipboard bytes at a NUL, and
 * strict UTF-8 checking.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/capture.h"
#include "platform/clipboard.h"
#include "platform/unicode_text.h"

namespace {

using Steps = std::vector<std::string>;

class FakeKeyboard : public zavri::KeyboardSimulator {
 public:
  explicit FakeKeyboard(Steps& steps) : steps_(steps) {}
  // Logging on destruction shows when run_capture releases the keyboard: the expected steps put it
  // before the wait.
  ~FakeKeyboard() override { steps_.push_back("drop keyboard"); }
  bool control(bool down) override {
    steps_.push_back(down ? "control down" : "control up");
    return true;
  }
  bool click_char(char32_t c) override {
    // The cast keeps only the low byte, which is enough for the ASCII letter typed here.
    steps_.push_back(std::string("click ") + static_cast<char>(c));
    return false;  // outcomes are ignored either way
  }

 private:
  Steps& steps_;
};

class FakeClipboard : public zavri::ClipboardReader {
 public:
  FakeClipboard(Steps& steps, std::string text) : steps_(steps), text_(std::move(text)) {}
  std::string read_text() override {
    steps_.push_back("read clipboard");
    return text_;
  }

 private:
  Steps& steps_;
  std::string text_;
};

class FakeTarget : public zavri::CaptureTarget {
 public:
  explicit FakeTarget(Steps& steps) : steps_(steps) {}
  void show_and_focus_main() override { steps_.push_back("show and focus main"); }
  void emit_selection(const std::string& text) override { steps_.push_back("emit " + text); }

 private:
  Steps& steps_;
};

// The keyboard factory returns null when no keyboard is available, and the wait callback logs its
// duration instead of sleeping.
Steps run(bool keyboard_available, const std::string& clipboard_text) {
  Steps steps;
  FakeClipboard clipboard(steps, clipboard_text);
  FakeTarget target(steps);
  zavri::run_capture(zavri::CaptureParts{
      [&]() -> std::unique_ptr<zavri::KeyboardSimulator> {
        if (!keyboard_available) return nullptr;
        return std::make_unique<FakeKeyboard>(steps);
      },
      clipboard, target,
      [&](std::chrono::milliseconds ms) { steps.push_back("wait " + std::to_string(ms.count())); }});
  return steps;
}

TEST(Capture, CopiesWaitsReadsThenShowsAndEmits) {
  EXPECT_EQ(run(true, "  \t word \r\n"),
            (Steps{"control down", "click c", "control up", "drop keyboard", "wait 150", "read clipboard",
                   "show and focus main", "emit word"}));
}

TEST(Capture, WithoutKeyboardStillWaitsAndReads) {
  EXPECT_EQ(run(false, "two\nlines"),
            (Steps{"wait 150", "read clipboard", "show and focus main", "emit two\nlines"}));
}

TEST(Capture, NothingShownOrSentForEmptyOrBlankText) {
  const Steps copy_and_read{"control down", "click c", "control up", "drop keyboard", "wait 150",
                            "read clipboard"};
  // Text that trims to nothing, ideographic, no-break and line-separator spaces included, is still
  // copied and read, but the window is not shown and nothing is emitted.
  for (const char* text : {"", " \t\r\n", "\u3000\u00a0\u2028"}) EXPECT_EQ(run(true, text), copy_and_read) << text;
}

TEST(UnicodeText, TrimsWhiteSpaceAtBothEndsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  word \n", "word"},
      {"\t\v\f\r x \x0b", "x"},
      {"\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000字\u3000", "字"},
      {" a b\tc\nd ", "a b\tc\nd"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are not white space
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trim_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeText, ClipboardBytesAreCutAtTheFirstNul) {
  using namespace std::string_literals;
  EXPECT_EQ(platform::clipboard_text_from_bytes("ab\0cd"s), "ab");
  EXPECT_EQ(platform::clipboard_text_from_bytes("\0ab"s), "");
  EXPECT_EQ(platform::clipboard_text_from_bytes("héllo"), "héllo");
  // One byte that is not valid UTF-8 makes the whole result empty.
  EXPECT_EQ(platform::clipboard_text_from_bytes("ok\xff"), "");  // not UTF-8: no text
}

TEST(UnicodeText, ValidatesUtf8Strictly) {
  using namespace std::string_literals;
  // An embedded NUL still counts as valid UTF-8.
  EXPECT_TRUE(platform::is_valid_utf8("a\0b\u00e9\u4e2d\U0001F600"s));
  // Rejected in turn: an overlong two-byte form, an overlong three-byte form, an encoded
  // surrogate, a code point above U+10FFFF, a truncated sequence and a lone continuation byte.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80"})
    EXPECT_FALSE(platform::is_valid_utf8(bad));
}

}  // namespace
