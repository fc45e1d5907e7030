/*
 * Reads the X11 CLIPBOARD selection as UTF-8 text over a display connection and hidden 1×1 window
 * of its own. read_clipboard_text makes up to kAttempts Reader::attempt calls, retrying only while
 * the owner gives no answer in time. An attempt asks the owner to convert the selection into a
 * property on the window, waits for SelectionNotify, then takes the property, following the INCR
 * protocol for long texts. The bytes are kept only when clipboard_text_from_bytes accepts them.
 */
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <thread>

#include "platform/unicode_text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAttempts = 6;
constexpr auto kRetryDelay = std::chrono::milliseconds(5);
// How long one attempt waits for the owner's answer (and for each part of a long transfer).
constexpr auto kAnswerTimeout = std::chrono::milliseconds(500);

// Queued events are drained before polling, since Xlib may already hold events that a poll on the
// socket would not report; events that do not match are dropped.
template <class Match>
bool wait_event(Display* d, XEvent* out, Clock::time_point deadline, Match match) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      if (match(*out)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // The poll result is not needed: the loop drains the queue and rechecks the deadline either
    // way.
    poll(&pfd, 1, static_cast<int>(left));
  }
}

// Reads and deletes the property; false when it cannot be read.
bool take_property(Display* d, Window w, Atom prop, Atom* type, std::string* bytes) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Deleting while reading (True) is what tells an INCR owner to send the next part; only 8-bit
  // data is copied, other formats leave bytes empty.
  if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &actual, &format, &count,
                         &after, &data) != Success)
    return false;
  *type = actual;
  bytes->clear();
  if (data) {
    if (format == 8) bytes->assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return true;
}

enum class Outcome { Text, NoText, NoAnswer };

struct Reader {
  Display* d;
  Window w;
  Atom clipboard, utf8, incr, prop;

  Outcome attempt(std::string* out) {
    // Without an owner there is nothing to ask, so no wait is spent.
    if (XGetSelectionOwner(d, clipboard) == None) return Outcome::NoText;
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    bool answered = wait_event(d, &ev, Clock::now() + kAnswerTimeout, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == clipboard;
    });
    if (!answered) return Outcome::NoAnswer;
    // The owner refused the conversion.
    if (ev.xselection.property == None) return Outcome::NoText;
    Atom type = None;
    if (!take_property(d, w, prop, &type, out)) return Outcome::NoText;
    if (type == utf8) return Outcome::Text;
    // Any other type, such as STRING, counts as no text.
    if (type != incr) return Outcome::NoText;
    // A long text comes in parts; each part is asked for by deleting the property.
    out->clear();
    for (;;) {
      bool part = wait_event(d, &ev, Clock::now() + kAnswerTimeout, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!part) return Outcome::NoAnswer;
      std::string chunk;
      if (!take_property(d, w, prop, &type, &chunk) || type != utf8) return Outcome::NoText;
      // A zero-length part ends the transfer.
      if (chunk.empty()) return Outcome::Text;
      out->append(chunk);
    }
  }
};

}  // namespace

std::string clipboard_text_from_bytes(std::string_view bytes) {
  // Example: "ab\0cd" keeps "ab"; without a NUL find gives npos and all bytes stay.
  bytes = bytes.substr(0, bytes.find('\0'));
  if (!is_valid_utf8(bytes)) return {};
  return std::string(bytes);
}

std::string read_clipboard_text() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Needed for the PropertyNotify events of an INCR transfer; SelectionNotify arrives without any
  // mask.
  XSelectInput(d, w, PropertyChangeMask);
  Reader reader{d, w, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                XInternAtom(d, "INCR", False), XInternAtom(d, "ZAVRI_CLIPBOARD", False)};
  std::string bytes, text;
  for (int i = 0; i < kAttempts; ++i) {
    Outcome outcome = reader.attempt(&bytes);
    if (outcome == Outcome::Text) text = clipboard_text_from_bytes(bytes);
    // Text and NoText both end the loop; only NoAnswer retries, with no sleep after the last
    // attempt.
    if (outcome != Outcome::NoAnswer) break;
    if (i + 1 < kAttempts) std::this_thread::sleep_for(kRetryDelay);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

}  // namespace platform
