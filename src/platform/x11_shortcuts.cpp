/*
 * Grabs desktop-wide key combinations on the X root window and reports their presses and releases.
 * start opens two X connections: grab carries the grabs and key events and is drained by a GLib
 * source attached to the default main context, while query serves detached watcher threads that
 * poll XQueryKeymap until a pressed key comes up. State is held by shared_ptr so that a watcher
 * keeps it alive past its owner, and table_mutex guards the table and is held whenever the handler
 * is called. A keyboard mapping change ungrabs every entry and grabs it again with the keycodes
 * and modifier bits of the new layout.
 */
#include "platform/x11_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/keyboard.h"

namespace platform {
namespace {

constexpr auto kReleasePoll = std::chrono::milliseconds(50);

// Xlib reports request errors through one process-wide handler. While a grab request is checked,
// errors of that connection are recorded; any other connection's errors go to the handler before.
std::atomic<Display*> g_trap_display{nullptr};
// Set only by trap_handler between the reset and the read in checked; the first error of a batch
// is kept and later ones do not overwrite it.
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* display, XErrorEvent* error) {
  if (display == g_trap_display.load()) {
    if (g_trap_error == 0) g_trap_error = error->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

// Runs requests on the connection and answers the first X error code they caused (0 for none).
template <class F>
int checked(Display* display, F&& requests) {
  g_trap_error = 0;
  g_trap_display = display;
  g_previous_handler = XSetErrorHandler(trap_handler);
  requests();
  // XSync makes the server answer every queued request, so their errors reach trap_handler before
  // the handler it replaced is put back.
  XSync(display, False);
  XSetErrorHandler(g_previous_handler);
  g_trap_display = nullptr;
  return g_trap_error;
}

KeySym keysym_of(const std::string& key) {
  // XK_a to XK_z and XK_0 to XK_9 are contiguous, so 'D' gives XK_a + 3 = XK_d; F-keys count up
  // from XK_F1, so F9 gives XK_F1 + 8. Anything else is NoSymbol, which grab_entry reports as no
  // key.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key == "Space") return XK_space;
  if (key.size() >= 2 && key[0] == 'F') return XK_F1 + (std::stoi(key.substr(1)) - 1);
  return NoSymbol;
}

}  // namespace

struct X11Shortcuts::State : std::enable_shared_from_this<State> {
  struct Entry {
    unsigned id;
    Shortcut shortcut;
    KeyCode keycode;
    unsigned mask;      // X modifier mask of the combination, without lock keys
    bool held = false;  // pressed and not yet seen released
  };

  Handler handler;
  std::mutex table_mutex;  // held while the handler runs
  std::vector<Entry> table;
  // An id is consumed only by an entry that was grabbed; a refused registration leaves next_id
  // unchanged.
  unsigned next_id = 1;

  Display* grab = nullptr;   // main thread only: grabs and press events
  Display* query = nullptr;  // the watchers' key-state queries
  GSource* source = nullptr;
  std::atomic<bool> running{false};
  // Defaults are the usual Mod1 and Mod4 bits until read_modifier_map finds the bits the server
  // assigns; numlock_mask stays 0 when no modifier holds Num_Lock.
  unsigned alt_mask = Mod1Mask, super_mask = Mod4Mask, numlock_mask = 0;
  int xkb_event = 0;  // first event code of the keyboard extension; 0 without it

  ~State() {
    if (grab) XCloseDisplay(grab);
    if (query) XCloseDisplay(query);
  }

  // Scans the eight modifier rows (Shift, Lock, Control, Mod1 to Mod5) for keys whose first keysym
  // is Num_Lock, Alt or Super; the first row holding Alt or Super sets that mask, while Num_Lock
  // takes the last row that holds it.
  void read_modifier_map() {
    XModifierKeymap* map = XGetModifierMapping(grab);
    if (!map) return;
    bool alt = false, super = false;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (!code) continue;
        KeySym sym = XkbKeycodeToKeysym(grab, code, 0, 0);
        unsigned bit = 1u << mod;
        if (sym == XK_Num_Lock) numlock_mask = bit;
        if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R)) alt_mask = bit, alt = true;
        if (!super && (sym == XK_Super_L || sym == XK_Super_R)) super_mask = bit, super = true;
      }
    }
    XFreeModifiermap(map);
  }

  unsigned x_mask(unsigned modifiers) const {
    unsigned mask = 0;
    if (modifiers & kControl) mask |= ControlMask;
    if (modifiers & kShift) mask |= ShiftMask;
    if (modifiers & kAlt) mask |= alt_mask;
    if (modifiers & kSuper) mask |= super_mask;
    return mask;
  }

  // X matches grab modifiers exactly, so with Caps Lock on the state carries LockMask and a plain
  // Control+Shift grab would not fire; each combination is therefore grabbed four times, or twice
  // when no Num Lock bit is known.
  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> out{0, LockMask};
    if (numlock_mask) out.insert(out.end(), {numlock_mask, numlock_mask | LockMask});
    return out;
  }

  void ungrab(const Entry& e) {
    if (!e.keycode) return;
    Window root = DefaultRootWindow(grab);
    for (unsigned v : lock_variants()) XUngrabKey(grab, e.keycode, e.mask | v, root);
  }

  // The duplicate check and the push happen under one lock, so the same combination is never
  // grabbed twice.
  std::optional<std::string> do_register(const Shortcut& shortcut) {
    if (!running) return std::string("the global shortcut service is not running");
    std::lock_guard lock(table_mutex);
    for (const Entry& e : table)
      if (e.shortcut == shortcut) return "HotKey already registered: " + shortcut.text();
    // keycode and mask stay 0 until grab_entry fills them.
    Entry entry{next_id, shortcut, 0, 0};
    if (auto error = grab_entry(entry)) return error;
    ++next_id;
    table.push_back(std::move(entry));
    return std::nullopt;
  }

  // Grabs the key that the combination names in the keyboard's present layout.
  std::optional<std::string> grab_entry(Entry& entry) {
    const Shortcut& shortcut = entry.shortcut;
    KeySym sym = keysym_of(shortcut.key);
    KeyCode code = sym == NoSymbol ? 0 : static_cast<KeyCode>(keycode_for(grab, sym));
    if (!code) return "no key for " + shortcut.key + " on this keyboard";
    entry.keycode = code;
    entry.mask = x_mask(shortcut.modifiers);
    Window root = DefaultRootWindow(grab);
    // All variants go out in one batch checked by one XSync; BadAccess means another client
    // already grabs at least one of them.
    int error = checked(grab, [&] {
      for (unsigned v : lock_variants())
        XGrabKey(grab, code, entry.mask | v, root, False, GrabModeAsync, GrabModeAsync);
    });
    if (!error) return std::nullopt;
    // Keep none of the variants that were granted.
    checked(grab, [&] { ungrab(entry); });
    // A zero keycode makes ungrab skip the entry and keeps on_press from matching it.
    entry.keycode = 0;
    if (error == BadAccess) return "HotKey already registered: " + shortcut.text();
    return "failed to register the hotkey " + shortcut.text() + " (X error " + std::to_string(error) + ")";
  }

  // The keyboard's layout or modifiers changed: the combinations' keys may now be other key codes.
  void follow_mapping_change() {
    // Entries whose grab fails stay in the table; the failure is only written to stderr.
    std::lock_guard lock(table_mutex);
    checked(grab, [&] {
      for (const Entry& e : table) ungrab(e);
    });
    read_modifier_map();
    for (Entry& e : table)
      if (auto error = grab_entry(e)) std::fprintf(stderr, "[ZAVRI] %s\n", error->c_str());
  }

  std::optional<std::string> do_unregister_all() {
    if (!running) return std::string("the global shortcut service is not running");
    std::lock_guard lock(table_mutex);
    std::vector<Entry> dropped;
    dropped.swap(table);
    int error = checked(grab, [&] {
      for (const Entry& e : dropped) ungrab(e);
    });
    if (error) return "failed to unregister the hotkeys (X error " + std::to_string(error) + ")";
    return std::nullopt;
  }

  // Handles every event already queued on the grab connection. Mapping changes are only noted and
  // followed once, before the next key press or after the queue is empty, so a burst of
  // MappingNotify events costs one regrab.
  void drain_events() {
    bool remap = false;
    while (running && XPending(grab) > 0) {
      XEvent ev;
      XNextEvent(grab, &ev);
      if (ev.type == KeyPress) {
        if (remap) follow_mapping_change(), remap = false;
        on_press(ev.xkey);
      } else if (ev.type == MappingNotify) {
        // Updates Xlib's cached keyboard mapping before the regrab looks keys up again; a pointer
        // mapping change needs neither.
        if (ev.xmapping.request != MappingPointer) XRefreshKeyboardMapping(&ev.xmapping);
        remap = remap || ev.xmapping.request != MappingPointer;
      } else if (xkb_event && ev.type == xkb_event) {
        // Only a new keyboard or a changed key map among the XKB events can move keycodes.
        int kind = reinterpret_cast<XkbEvent&>(ev).any.xkb_type;
        remap = remap || kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
      }
    }
    if (remap && running) follow_mapping_change();
  }

  void on_press(const XKeyEvent& key) {
    // The passive grab turned into a grab of the whole keyboard; give it back at once so that the
    // keys the program sends next reach the focused window.
    XUngrabKeyboard(grab, key.time);
    // The ungrab reaches the server before the lock is taken and the handler runs.
    XFlush(grab);
    // Only the four modifier bits used for grabbing count, lock bits removed, so the state
    // compares equal to the entry's mask whether Num Lock or Caps Lock is on or off.
    unsigned relevant = ControlMask | ShiftMask | alt_mask | super_mask;
    unsigned state = key.state & relevant & ~(LockMask | numlock_mask);
    std::lock_guard lock(table_mutex);
    for (Entry& e : table) {
      if (!e.keycode || e.keycode != key.keycode || e.mask != state) continue;
      if (e.held) return;  // a repeat of a key still held down
      // held is cleared only by wait_release or by a failed thread start, so one hold yields one
      // Pressed and one Released.
      e.held = true;
      handler(e.shortcut, ShortcutEvent{e.id, ShortcutState::Pressed});
      // Runs with table_mutex still held, which the catch in watch_release relies on when it
      // changes held.
      watch_release(e.id, e.keycode);
      return;
    }
  }

  void watch_release(unsigned id, KeyCode code) {
    // The thread holds a shared_ptr to State, so both connections stay open while it polls even
    // after X11Shortcuts is gone; it returns within one poll once running turns false.
    auto self = shared_from_this();
    try {
      std::thread([self, id, code] { self->wait_release(id, code); }).detach();
    } catch (const std::system_error&) {
      for (Entry& e : table)
        if (e.id == id) e.held = false;
    }
  }

  void wait_release(unsigned id, KeyCode code) {
    for (;;) {
      std::this_thread::sleep_for(kReleasePoll);
      if (!running) return;
      char keys[32];
      XQueryKeymap(query, keys);
      // keys is a 256-bit map with one bit per keycode: keycode 38 is bit 6 of byte 4.
      if (!(keys[code / 8] & (1 << (code % 8)))) break;
    }
    // The entry is found by id because unregister_all may have dropped it meanwhile, in which case
    // no Released is reported.
    std::lock_guard lock(table_mutex);
    for (Entry& e : table) {
      if (e.id != id) continue;
      e.held = false;
      handler(e.shortcut, ShortcutEvent{e.id, ShortcutState::Released});
      return;
    }
  }
};

namespace {

// GSource must be the first member so that the GSource pointer GLib hands the callbacks can be
// cast back to this struct; g_source_new is given the full size.
struct XEventSource {
  GSource source;
  GPollFD fd;
  X11Shortcuts::State* state;
};

// Answers ready without polling when Xlib already buffers events, because poll on the socket would
// not see those.
gboolean source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* s = reinterpret_cast<XEventSource*>(source);
  return XEventsQueued(s->state->grab, QueuedAlready) > 0;
}

gboolean source_check(GSource* source) {
  auto* s = reinterpret_cast<XEventSource*>(source);
  return (s->fd.revents & G_IO_IN) || XEventsQueued(s->state->grab, QueuedAlready) > 0;
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<XEventSource*>(source)->state->drain_events();
  // The source stays attached until stop destroys it.
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

}  // namespace

X11Shortcuts::X11Shortcuts(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
}

X11Shortcuts::~X11Shortcuts() { stop(); }

std::optional<std::string> X11Shortcuts::start() {
  State& s = *state_;
  // A second start while running does nothing and reports success.
  if (s.running) return std::nullopt;
  s.grab = XOpenDisplay(nullptr);
  // The query connection is opened only when grab succeeded; if it fails, grab is closed too so
  // neither is kept.
  s.query = s.grab ? XOpenDisplay(nullptr) : nullptr;
  if (!s.grab || !s.query) {
    if (s.grab) XCloseDisplay(s.grab);
    s.grab = nullptr;
    return std::string("cannot open the X display for global shortcuts");
  }
  int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(s.grab, &opcode, &event, &error, &major, &minor)) {
    Bool supported = False;
    // With detectable auto-repeat a held key sends repeated presses without the fake releases
    // between them, which the held flag then absorbs.
    XkbSetDetectableAutoRepeat(s.grab, True, &supported);
    // A layout switched while running (setxkbmap, a desktop's keyboard settings) moves letters.
    s.xkb_event = event;
    unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    // The first mask names the events to change and the second turns each of them on.
    XkbSelectEvents(s.grab, XkbUseCoreKbd, changes, changes);
  }
  s.read_modifier_map();
  // The event selection reaches the server before the first registration.
  XFlush(s.grab);

  GSource* source = g_source_new(&g_source_funcs, sizeof(XEventSource));
  auto* xs = reinterpret_cast<XEventSource*>(source);
  // A raw pointer: the destructor calls stop, which destroys the source while State still exists.
  xs->state = state_.get();
  xs->fd.fd = ConnectionNumber(s.grab);
  xs->fd.events = G_IO_IN;
  xs->fd.revents = 0;
  g_source_add_poll(source, &xs->fd);
  g_source_attach(source, nullptr);
  s.source = source;
  s.running = true;
  return std::nullopt;
}

void X11Shortcuts::stop() {
  State& s = *state_;
  if (!s.running) return;
  // Ungrabbing happens while running is still true, since do_unregister_all refuses once it is
  // false.
  s.do_unregister_all();
  // Turning running off also ends watcher threads at their next poll and stops drain_events
  // between events.
  s.running = false;
  g_source_destroy(s.source);
  g_source_unref(s.source);
  s.source = nullptr;
}

std::optional<std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut) {
  return state_->do_register(shortcut);
}

std::optional<std::string> X11Shortcuts::unregister_all() { return state_->do_unregister_all(); }

bool X11Shortcuts::is_registered(const Shortcut& shortcut) const {
  // The lock keeps a caller on another thread from reading the table while a registration changes
  // it.
  std::lock_guard lock(state_->table_mutex);
  for (const auto& e : state_->table)
    if (e.shortcut == shortcut) return true;
  return false;
}

std::size_t X11Shortcuts::registered_count() const {
  std::lock_guard lock(state_->table_mutex);
  return state_->table.size();
}

}  // namespace platform
