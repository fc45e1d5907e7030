"""How the host keeps and shows the window `main`: it only ever shows the program's own page, hands
the first key to the page, lets the title bar both drag and maximise, leaves the clipboard alone on a
copy with nothing selected, follows the desktop's colour scheme and shapes the window where nothing
composites it."""

import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import Zavri, free_port, stop_process, wait_until

HERE = Path(__file__).resolve().parent
PAGE = "zavri://localhost/index.html"
WIDTH, HEIGHT = 440, 340
SELECTION = "zavri://selection"
# Debian's Python, which has the D-Bus and GLib bindings that the fake portal needs.
SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="session")
def x_probe(tmp_path_factory):
    binary = tmp_path_factory.mktemp("x_probe") / "x_probe"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "x11", "xext"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["gcc", str(HERE / "x_probe.c"), "-o", str(binary), *flags], check=True)
    return binary


def probe(desktop, x_probe, *args) -> list[str]:
    return desktop.run([str(x_probe), *map(str, args)]).stdout.split("\n")[:-1]


def background_process(desktop, argv, first_line: str) -> subprocess.Popen:
    """Starts argv on the desktop and waits for it to print first_line; ended with the desktop."""
    proc = subprocess.Popen(argv, env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    desktop.procs.append(proc)
    line = proc.stdout.readline()
    assert line == first_line + "\n", proc.stderr.read() if proc.poll() is not None else line
    return proc


def clipboard(desktop) -> str:
    return desktop.run(["xclip", "-o", "-selection", "clipboard"], check=False).stdout


def focused_page(zavri, desktop):
    s, w = zavri.session, zavri.window
    s.find(".hint")
    wait_until(lambda: desktop.input_focus() == w, what="main to take the keyboard focus")
    return s


# ---- the page stays the program's own -------------------------------------------------------

NAVIGATIONS = {
    "location": "location.href = arguments[0]",
    "replace": "location.replace(arguments[0])",
    "link": "const a = document.createElement('a'); a.href = arguments[0];"
            "document.body.append(a); a.click(); a.remove()",
    "form": "const f = document.createElement('form'); f.action = arguments[0];"
            "document.body.append(f); f.submit(); f.remove()",
}


@pytest.fixture
def elsewhere(desktop):
    """A page from elsewhere: as a file, and served by a web server on the loopback."""
    page = desktop.home / "elsewhere.html"
    page.write_text("<html><body><p id=elsewhere>a page from elsewhere</p></body></html>")
    port = free_port()
    desktop.procs.append(subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", str(desktop.home),
         str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, what="the web server")
    return {"file": page.as_uri(), "web": f"http://127.0.0.1:{port}/elsewhere.html"}


def assert_page_kept(s):
    time.sleep(1.5)  # a navigation that goes through has committed by now
    assert s.url == PAGE
    assert s.execute("return window.__e2eMark") == "kept"
    assert s.find_all(".titlebar .close")


@pytest.mark.parametrize("how", NAVIGATIONS)
def test_navigation_away_from_the_page_is_refused(zavri, desktop, elsewhere, how):
    s = zavri.session
    s.find(".hint")
    s.execute("window.__e2eMark = 'kept'")
    s.execute(NAVIGATIONS[how], elsewhere["web"])
    assert_page_kept(s)


def test_a_file_dropped_onto_the_window_leaves_the_page(zavri, desktop, elsewhere):
    s, w = zavri.session, zavri.window
    s.find(".hint")
    s.execute("window.__e2eMark = 'kept'; window.__e2eDragged = 0;"
              "document.addEventListener('dragover', () => { window.__e2eDragged += 1; });")
    background_process(desktop, [SYSTEM_PYTHON, str(HERE / "drag_source.py"), elsewhere["file"]],
                       "ready")
    source = desktop.wait_window(name="^drag-source$")
    wx, wy, _, _ = desktop.geometry(w)
    # Under Xvfb a drop now and then ends before it reaches the web view's loading path: a few
    # drops make sure that one does.
    for _ in range(3):
        desktop.run(["xdotool", "mousemove", "--window", str(source), "100", "100", "mousedown", "1"])
        # Through the drag threshold, then in steps onto the card's body, where the drop lands.
        sx, sy = desktop.pointer()
        for i in range(1, 21):
            desktop.run(["xdotool", "mousemove", str(sx + (wx + WIDTH // 2 - sx) * i // 20),
                         str(sy + (wy + HEIGHT // 2 - sy) * i // 20)])
            time.sleep(0.05)
        # Let the page answer the drag before the drop.
        for step in (2, -2, 2, -2):
            desktop.run(["xdotool", "mousemove_relative", "--", str(step), str(step)])
            time.sleep(0.3)
        desktop.run(["xdotool", "mouseup", "1"])
        assert_page_kept(s)
    assert s.execute("return window.__e2eDragged"), "the drags never reached the page"


# ---- the first key after a show reaches the page ---------------------------------------------

def _show_by_second_start(desktop, launch):
    second = launch(name="second")
    assert second.wait(30) == 0, second.stderr()


def _show_by_hotkey(desktop, launch):
    desktop.set_clipboard("first key")
    desktop.run(["xdotool", "key", "ctrl+shift+d"])


@pytest.mark.parametrize("show", [_show_by_second_start, _show_by_hotkey], ids=["second-start", "hotkey"])
def test_first_escape_after_a_show_hides_main(zavri, desktop, launch, show):
    s, w = zavri.session, zavri.window
    focused_page(zavri, desktop)
    for _ in range(2):  # the first show after start-up, and one after that
        s.invoke("plugin:window|hide", {"label": "main"})
        wait_until(lambda: not desktop.is_viewable(w), what="main to be hidden")
        show(desktop, launch)
        wait_until(lambda: desktop.is_viewable(w), what="main to be shown")
        wait_until(lambda: desktop.input_focus() == w, what="main to take the keyboard focus")
        desktop.run(["xdotool", "key", "Escape"])
        wait_until(lambda: not desktop.is_viewable(w), timeout=5, what="one Escape to hide main")
        s.invoke("plugin:window|show", {"label": "main"})


# ---- the title bar drags the window, and a double click maximises it --------------------------

# The middle-most point of the title bar whose topmost element is the bar itself.
BAR_SPOT = """const bar = document.querySelector('.titlebar').getBoundingClientRect();
const y = Math.round(bar.top + bar.height / 2), mid = Math.round(bar.left + bar.width / 2);
for (let d = 0; d < bar.width / 2; d += 4) {
  for (const x of [mid - d, mid + d]) {
    const el = document.elementFromPoint(x, y);
    if (el && el.hasAttribute('data-zavri-drag-region')) return [x, y];
  }
}
return null;"""


def test_title_bar_drags_and_double_click_toggles_maximised(zavri, desktop):
    s, w = zavri.session, zavri.window
    bar = s.rect(s.find(".titlebar"))
    # On the bar itself, between the brand and the button.
    grip = (WIDTH // 2, int(bar["y"] + 3))
    x0, y0, _, _ = desktop.geometry(w)

    desktop.run(["xdotool", "mousemove", "--window", str(w), *map(str, grip), "mousedown", "1"])
    for _ in range(12):
        desktop.run(["xdotool", "mousemove_relative", "--", "5", "4"])
        time.sleep(0.05)
    desktop.run(["xdotool", "mouseup", "1"])
    wait_until(lambda: desktop.geometry(w)[:2] == (x0 + 60, y0 + 48),
               what=f"main to follow the pointer, now at {desktop.geometry(w)[:2]}")

    moved = desktop.geometry(w)
    maximised = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}

    def in_state(want):
        # The window's size and place too, not only its announced state: a click aimed at the
        # bar before the window has settled lands where the bar no longer is.
        x, y, width, height = desktop.geometry(w)
        placed = (width > moved[2] and height > moved[3]) if want else (x, y, width, height) == moved
        return (maximised <= desktop.wm_state(w)) == want and placed

    for want in (True, False):
        time.sleep(0.6)  # the next click is no part of the previous double click
        # The bar is laid out anew for each size: aim at a point of the bar itself, not of the
        # brand or the button on it.
        spot = s.execute(BAR_SPOT)
        assert spot, "no free spot on the title bar"
        desktop.run(["xdotool", "mousemove", "--window", str(w), *map(str, spot),
                     "click", "--repeat", "2", "--delay", "80", "1"])
        wait_until(lambda: in_state(want), what=f"main {'maximised' if want else 'restored'}")


# ---- a copy with nothing selected leaves the clipboard alone ---------------------------------

def test_copy_keystroke_in_the_page_with_nothing_selected_keeps_the_clipboard(zavri, desktop):
    s = focused_page(zavri, desktop)
    s.execute("getSelection().removeAllRanges()")
    for keys in ("ctrl+c", "ctrl+Insert"):
        desktop.set_clipboard("the user's own text")
        desktop.run(["xdotool", "key", keys])
        time.sleep(0.6)
        assert clipboard(desktop) == "the user's own text", keys

    # What is selected is still copied.
    selected = s.execute("const r = document.createRange();"
                         "r.selectNodeContents(document.querySelector('.hint'));"
                         "getSelection().removeAllRanges(); getSelection().addRange(r);"
                         "return getSelection().toString()")
    assert "划词注音" in selected
    desktop.run(["xdotool", "key", "ctrl+c"])
    wait_until(lambda: clipboard(desktop) == selected, what="the selection on the clipboard")


def test_hotkey_in_the_focused_pop_up_with_nothing_selected_looks_up_the_clipboard_again(zavri, desktop):
    s = focused_page(zavri, desktop)
    s.listen(SELECTION)
    desktop.set_clipboard("look me up again")
    desktop.run(["xdotool", "key", "ctrl+shift+d"])
    wait_until(lambda: s.events(SELECTION), what="the selection event")
    assert [e["payload"] for e in s.events(SELECTION)] == ["look me up again"]
    assert clipboard(desktop) == "look me up again"


# ---- the desktop's colour scheme -------------------------------------------------------------

DARK = "return matchMedia('(prefers-color-scheme: dark)').matches"
CARD = "return getComputedStyle(document.querySelector('.app')).backgroundColor"


@pytest.mark.parametrize("gtk_dark,portal,changes", [
    # The portal's preference wins over GTK's; "no preference" leaves GTK's own.
    (False, 1, [(2, False), (1, True), (0, False)]),
    (True, 2, [(0, True)]),
    # Without a portal GTK's own preference holds.
    (True, None, []),
], ids=["portal-dark", "portal-light", "no-portal"])
def test_page_follows_the_desktop_colour_scheme(desktop, gtk_dark, portal, changes):
    ini = desktop.config_home / "gtk-3.0" / "settings.ini"
    ini.parent.mkdir(parents=True, exist_ok=True)
    ini.write_text(f"[Settings]\ngtk-application-prefer-dark-theme={int(gtk_dark)}\n")
    fake = None
    if portal is not None:
        fake = background_process(desktop, [SYSTEM_PYTHON, str(HERE / "fake_portal.py"), str(portal)],
                                  "ready")
    app = Zavri(desktop)
    try:
        s = app.session
        s.find(".hint")
        start_dark = {None: gtk_dark, 0: gtk_dark, 1: True, 2: False}[portal]
        wait_until(lambda: s.execute(DARK) == start_dark, what=f"dark={start_dark} at start")
        assert s.execute(CARD) == ("rgb(28, 28, 30)" if start_dark else "rgb(255, 255, 255)")
        for scheme, dark in changes:
            fake.stdin.write(f"{scheme}\n")
            fake.stdin.flush()
            wait_until(lambda: s.execute(DARK) == dark, what=f"dark={dark} after scheme {scheme}")
        assert s.url == PAGE  # followed live, not by a reload
    finally:
        app.stop()
        if fake:
            stop_process(fake)


# ---- without a compositor the window is shaped to the card -----------------------------------

def covered(rects, x, y) -> bool:
    return any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in rects)


def shape(desktop, x_probe, w):
    return [tuple(map(int, line.split())) for line in probe(desktop, x_probe, "shape", w)]


def test_without_a_compositor_the_window_is_shaped_to_its_rounded_card(zavri, desktop, x_probe):
    w = zavri.window
    zavri.session.find(".hint")
    probe(desktop, x_probe, "background", "3366cc")
    rects = wait_until(lambda: (r := shape(desktop, x_probe, w)) != [(0, 0, WIDTH, HEIGHT)] and r,
                       what="main to be shaped")
    for x, y in [(0, 0), (WIDTH - 1, 0), (0, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1), (3, 1), (1, 3)]:
        assert not covered(rects, x, y), (x, y)
    for x, y in [(WIDTH // 2, 0), (0, HEIGHT // 2), (WIDTH - 1, HEIGHT // 2), (WIDTH // 2, HEIGHT - 1),
                 (5, 5), (14, 14), (WIDTH // 2, HEIGHT // 2)]:
        assert covered(rects, x, y), (x, y)

    # On the screen the corners show the desktop behind, not black.
    wx, wy, _, _ = desktop.geometry(w)
    for x, y in [(wx + 1, wy + 1), (wx + WIDTH - 2, wy + HEIGHT - 2)]:
        assert probe(desktop, x_probe, "pixel", x, y) == ["3366cc"], (x, y)

    # A compositor draws the transparent corners itself: the shape goes, and comes back with it.
    compositor = background_process(desktop, [str(x_probe), "compositor"], "held")
    wait_until(lambda: shape(desktop, x_probe, w) == [(0, 0, WIDTH, HEIGHT)], what="the shape to go")
    stop_process(compositor)
    wait_until(lambda: shape(desktop, x_probe, w) == rects, what="the shape to come back")
