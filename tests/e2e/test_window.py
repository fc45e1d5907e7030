"""The pop-up window `main` of the real program on a 1280x800 virtual screen."""

import time

import pytest

from harness import SCREEN, Zavri, pid_alive, wait_until

WIDTH, HEIGHT = 440, 340
HINT = "选中任意文字，按 ⌘⇧D 划词注音"


def test_window_is_a_centred_undecorated_pop_up_above_others(zavri, desktop):
    w = zavri.window
    assert desktop.window_title(w) == "ZAVRI"
    assert desktop.window_pid(w) == zavri.pid
    assert desktop.is_viewable(w)
    wait_until(lambda: desktop.input_focus() == w, what="main to take the keyboard focus")
    # Transparent: an ARGB visual, so the desktop shows where the page draws nothing.
    assert desktop.xwininfo(w)["Depth"] == "32"

    x, y, width, height = desktop.geometry(w)
    assert (width, height) == (WIDTH, HEIGHT)
    assert abs(x - (SCREEN[0] - WIDTH) // 2) <= 1
    assert abs(y - (SCREEN[1] - HEIGHT) // 2) <= 1

    # Motif hints: flags bit 1 says the decorations field is set; 0 means none.
    hints = desktop.motif_hints(w)
    assert hints is not None and hints[0] & 0x2 and hints[2] == 0
    assert desktop.frame_extents(w) in (None, [0, 0, 0, 0])

    state = desktop.wm_state(w)
    assert "_NET_WM_STATE_ABOVE" in state
    assert "_NET_WM_STATE_SKIP_TASKBAR" in state


def test_page_shows_title_bar_and_hint(zavri):
    s = zavri.session
    assert s.url == "zavri://localhost/index.html"
    assert s.text(s.find(".titlebar .brand")) == "ZAVRI"
    assert s.find_all(".titlebar .close")
    assert s.text(s.find(".hint")) == HINT


def _close_with_wmctrl(desktop, w):
    desktop.close_window(w)


def _close_with_alt_f4(desktop, w):
    desktop.key(w, "alt+F4")


@pytest.mark.parametrize("close", [_close_with_wmctrl, _close_with_alt_f4],
                         ids=["close-request", "alt-f4"])
def test_close_request_hides_window_and_process_lives_on(zavri, desktop, close):
    s, w = zavri.session, zavri.window
    s.find(".hint")
    s.execute("window.__e2eMark = 'kept'")

    close(desktop, w)
    wait_until(lambda: not desktop.is_viewable(w), what="main to be hidden")
    time.sleep(1.0)  # a program that quits on close would be gone by now
    assert pid_alive(zavri.pid)
    assert not desktop.is_viewable(w)
    assert desktop.window_exists(w), "main was destroyed"
    # The page lives on in the hidden window with its state.
    assert s.execute("return window.__e2eMark") == "kept"


@pytest.mark.tray  # as on a desktop: the tray icon's window must not count as a second window
def test_second_start_shows_hidden_window_and_exits_0(zavri, desktop, launch):
    s, w = zavri.session, zavri.window
    s.find(".hint")
    s.execute("window.__e2eMark = 'kept'")
    desktop.close_window(w)
    wait_until(lambda: not desktop.is_viewable(w), what="main to be hidden")
    assert desktop.input_focus() != w

    second = launch("an-argument-that-changes-nothing.txt", name="second")
    assert second.wait(30) == 0, second.stderr()

    wait_until(lambda: desktop.is_viewable(w), what="main to be shown again")
    wait_until(lambda: desktop.input_focus() == w, what="main to take the keyboard focus")
    assert desktop.main_windows() == [w]
    assert pid_alive(zavri.pid)
    assert s.execute("return window.__e2eMark") == "kept"


def test_data_folder_and_cookie_file_exist_before_window_maps(desktop, launch):
    data_dir = desktop.data_dir
    cookies = data_dir / ".cookies"
    assert not data_dir.exists()

    prog = launch()
    seen = []

    def window_and_files():
        # Files first: whatever exists now was there before the window check below.
        files = (data_dir.is_dir(), cookies.is_file())
        if desktop.main_windows(prog.pid):
            seen.append(files)
            return True
        assert prog.proc.poll() is None, prog.stderr()
        return False

    wait_until(window_and_files, timeout=30, interval=0.01, what="main to map")
    assert seen == [(True, True)]


def test_page_storage_persists_in_the_data_folder(desktop):
    first = Zavri(desktop)
    try:
        first.session.find(".hint")
        first.session.execute("localStorage.setItem('zavri.e2e', 'kept across starts')")
        # The web view writes its storage in the background; give it time before the process goes.
        time.sleep(2.0)
    finally:
        first.stop()
    # The page's storage is kept in the per-user data folder, beside the cookie file.
    assert list((desktop.data_dir / "localstorage").glob("zavri_localhost*"))

    second = Zavri(desktop)
    try:
        second.session.find(".hint")
        assert second.session.execute("return localStorage.getItem('zavri.e2e')") == "kept across starts"
    finally:
        second.stop()
