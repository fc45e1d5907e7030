"""The global hotkey of the real program: a press looks up the clipboard's text in `main`, and
`set_hotkey` moves the hotkey to another combination."""

import subprocess
import time
from pathlib import Path

import pytest

from harness import CommandError, Zavri, stop_process, wait_until

SELECTION = "zavri://selection"
# Well past the 150 ms that a capture waits before it reads the clipboard: by then a press that
# sends anything has sent it.
QUIET = 0.6
NOT_PARSED = "无法解析热键"


def payloads(session) -> list:
    return [e["payload"] for e in session.events(SELECTION)]


def press(desktop, keys: str):
    desktop.run(["xdotool", "key", keys])


def press_and_expect(desktop, app, keys: str, text: str):
    """Puts text on the clipboard, presses keys away from `main` and checks that exactly one event
    brings text."""
    session = app.session
    before = payloads(session)
    hide_main(app, desktop)
    desktop.set_clipboard(text)
    press(desktop, keys)
    wait_until(lambda: len(payloads(session)) > len(before), what=f"an event after {keys}")
    time.sleep(QUIET)
    assert payloads(session) == before + [text.strip()]


def press_and_expect_nothing(desktop, app, keys: str, text: str = "not looked up"):
    session = app.session
    before = payloads(session)
    hide_main(app, desktop)
    desktop.set_clipboard(text)
    press(desktop, keys)
    time.sleep(QUIET)
    assert payloads(session) == before


def set_hotkey(session, accelerator: str):
    return session.invoke("set_hotkey", {"accelerator": accelerator})


@pytest.fixture
def page(zavri):
    """The page of `main`, mounted, and recording the selection events it receives."""
    s = zavri.session
    s.find(".hint")
    s.listen(SELECTION)
    return s


def hide_main(app, desktop):
    """Takes `main` and its keyboard focus away. With `main` focused the copy keystroke of a press
    goes to the page, which copies its own empty selection over the clipboard: nothing would be
    looked up, and a press that ought to do nothing could not be told from one that fired."""
    app.session.invoke("plugin:window|hide", {"label": "main"})
    wait_until(lambda: not desktop.is_viewable(app.window), what="main to be hidden")
    wait_until(lambda: desktop.input_focus() != app.window, what="main to lose the keyboard focus")


def test_press_shows_main_and_looks_up_trimmed_clipboard_text(zavri, desktop, page):
    w = zavri.window
    hide_main(zavri, desktop)
    desktop.set_clipboard("\u3000 hello world \n\t")
    press(desktop, "ctrl+shift+d")

    wait_until(lambda: payloads(page), what="the selection event")
    wait_until(lambda: desktop.is_viewable(w), what="main to be shown")
    wait_until(lambda: desktop.input_focus() == w, what="main to take the keyboard focus")
    words = wait_until(lambda: [page.text(e) for e in page.find_all(".word .raw")],
                       what="the looked-up words")
    assert words == ["hello", "world"]
    time.sleep(QUIET)
    assert payloads(page) == ["hello world"]


def test_press_with_only_white_space_on_clipboard_does_nothing(zavri, desktop, page):
    press_and_expect_nothing(desktop, zavri, "ctrl+shift+d", " \n\t\u00a0 ")
    assert not desktop.is_viewable(zavri.window)


def test_set_hotkey_moves_the_hotkey_and_keeps_it_on_unparsable_text(zavri, desktop, page):
    assert set_hotkey(page, "CmdOrCtrl+Alt+K") is None
    press_and_expect_nothing(desktop, zavri, "ctrl+shift+d")
    press_and_expect(desktop, zavri, "ctrl+alt+k", "new combination")

    for text in ["", "CmdOrCtrl+Alt", "CmdOrCtrl+Alt+", "CmdOrCtrl++K", "K+CmdOrCtrl",
                 "CmdOrCtrl+Alt+NoSuchKey"]:
        with pytest.raises(CommandError) as answer:
            set_hotkey(page, text)
        assert str(answer.value) == NOT_PARSED, text
    press_and_expect(desktop, zavri, "ctrl+alt+k", "still this combination")


@pytest.fixture
def grab_key(desktop, tmp_path):
    """Starts another X client that holds a key combination on the whole desktop."""
    binary = tmp_path / "grab_key"
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "x11"], check=True,
                            capture_output=True, text=True).stdout.split()
    subprocess.run(["gcc", str(Path(__file__).with_name("grab_key.c")), "-o", str(binary),
                    *cflags], check=True)
    started = []

    def start(*args):
        proc = subprocess.Popen([str(binary), *args], env=desktop.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        line = proc.stdout.readline()
        assert line == "grabbed\n", proc.stderr.read() if proc.poll() is not None else line
        return proc

    try:
        yield start
    finally:
        for proc in started:
            stop_process(proc)


def test_set_hotkey_to_a_combination_held_elsewhere_leaves_no_hotkey(zavri, desktop, page, grab_key):
    grab_key("j", "control", "alt")
    with pytest.raises(CommandError) as answer:
        set_hotkey(page, "CmdOrCtrl+Alt+J")
    assert "already registered" in str(answer.value)
    press_and_expect_nothing(desktop, zavri, "ctrl+shift+d")

    # The next successful change brings a hotkey back.
    assert set_hotkey(page, "CmdOrCtrl+Shift+D") is None
    press_and_expect(desktop, zavri, "ctrl+shift+d", "back again")


# Key codes of the server's evdev keyboard: the D and H keys of a US keyboard.
KEY_D, KEY_H = 40, 43


def test_hotkey_keeps_its_key_under_a_cyrillic_layout_and_follows_a_switch(desktop):
    """Ctrl+Shift+D names a physical key in every layout: under a Russian-only layout at start the D
    key of a US keyboard; after a switch to Dvorak while running, the key that types d there."""
    desktop.run(["setxkbmap", "-layout", "ru"])
    app = Zavri(desktop)
    try:
        s = app.session
        s.find(".hint")
        s.listen(SELECTION)
        assert "全局热键注册失败" not in app.stderr()
        press_and_expect(desktop, app, f"ctrl+shift+{KEY_D}", "привет")

        hide_main(app, desktop)
        desktop.run(["setxkbmap", "-layout", "us", "-variant", "dvorak"])
        # The program follows the switch on its own time: press until a press is looked up.
        desktop.set_clipboard("switched")
        before = len(payloads(s))

        def fired():
            press(desktop, f"ctrl+shift+{KEY_H}")
            try:
                return wait_until(lambda: len(payloads(s)) > before, 0.5)
            except TimeoutError:
                return False

        wait_until(fired, what="the hotkey on the key that types d in Dvorak")
        assert payloads(s)[-1] == "switched"
        press_and_expect_nothing(desktop, app, f"ctrl+shift+{KEY_D}")
    finally:
        app.stop()
