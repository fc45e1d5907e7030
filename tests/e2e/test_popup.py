"""The pop-up's actions in the real window: copy, favourites, settings, poster, file and image import,
each carried from the page through the host to the desktop (clipboard, files, hotkey, dialog)."""

import base64
import json
import ssl
import struct
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from harness import Zavri, hand_selection_to_page, wait_until
from test_backend import (_bind_or_skip, backend, build_settings, serve_on_443, start,  # noqa: F401
                          test_build)
from test_hotkey import SELECTION, hide_main, press_and_expect, press_and_expect_nothing

# Long enough for a message or an answer that was going to come to have come.
QUIET = 1.0
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


# ---- reading and driving the page ----------------------------------------------------------------

def button(s, label: str, timeout=10.0) -> str:
    """The button whose text is label, waiting for the page to show it."""
    def found():
        for b in s.find_all("button"):
            if s.text(b) == label:
                return b
        return None
    return wait_until(found, timeout, what=f"button {label!r}")


def texts(s, css: str) -> list[str]:
    return [s.text(e) for e in s.find_all(css)]


def menu(s, entry: str):
    s.click(button(s, "⋯ 更多"))
    s.click(button(s, entry))


def message(s) -> str | None:
    found = s.find_all(".posterMsg")
    return s.text(found[0]) if found else None


def wait_message(s, predicate, what: str) -> str:
    """Polls the message line; the line clears itself 2.6 s after each message."""
    return wait_until(lambda: (m := message(s)) is not None and predicate(m) and m, 15,
                      what=what)


def look_up(s, text: str) -> list[str]:
    """Hands text to the page as a selection; answers the words once the result is shown."""
    hand_selection_to_page(s, text)
    wait_until(lambda: s.find_all(".translation"), 20, what=f"the result of {text!r}")
    return texts(s, ".word .raw")


def stored(s, key: str):
    raw = s.execute("return localStorage.getItem(arguments[0])", key)
    return None if raw is None else json.loads(raw)


def clipboard(desktop, target=None) -> bytes:
    argv = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
    return desktop.run(argv, check=False, text=False).stdout


@pytest.fixture
def page(zavri):
    zavri.session.find(".hint")
    return zavri.session


# ---- copy and favourites (with the local back-end, so that results carry a translation) ----------

def test_copy_puts_words_pronunciations_and_translation_on_the_clipboard(start, desktop):
    s = start().session
    assert look_up(s, "Good morning") == ["Good", "morning"]
    ipa = texts(s, ".word .ipa")
    assert len(ipa) == 2 and all(ipa)

    s.click(button(s, "📋 复制"))
    button(s, "已复制")
    expected = "\n".join(["Good morning", " ".join(ipa), "早上好"]).encode()
    wait_until(lambda: clipboard(desktop) == expected, what="the copied text on the clipboard")
    # The confirmation lasts a moment only.
    button(s, "📋 复制")


FAV_ROWS = """return [...document.querySelectorAll('.favRow')].map(r => [
  r.querySelector('.favText').textContent, r.querySelector('.favTr')?.textContent ?? ''])"""


def _favorites_view(s) -> list[tuple[str, str]]:
    """Opens the favourites view; its rows as (text, translation)."""
    menu(s, "⭐ 我的收藏")
    button(s, "← 返回")
    return [tuple(row) for row in s.execute(FAV_ROWS)]


def _storage_written(desktop, text: str) -> bool:
    """Whether the web view has written a value holding text to its storage files (in UTF-16, the
    database or its write-ahead log); it writes them a while after the page's change."""
    needle = text.encode("utf-16-le")
    return any(needle in f.read_bytes()
               for f in (desktop.data_dir / "localstorage").glob("zavri_localhost*") if f.is_file())


def test_favourite_is_stored_listed_and_kept_across_a_restart(start, desktop):
    app = start()
    s = app.session
    look_up(s, "Good morning")
    before = int(time.time() * 1000)
    s.click(button(s, "☆ 收藏"))
    star = button(s, "★ 已收藏")
    after = int(time.time() * 1000)
    assert s.attribute(star, "title") == "点击取消收藏"

    [entry] = stored(s, "zavri.favorites")
    assert (entry["text"], entry["translation"]) == ("Good morning", "早上好")
    assert before <= entry["at"] <= after
    assert _favorites_view(s) == [("Good morning", "早上好")]

    wait_until(lambda: _storage_written(desktop, "Good morning"), 20,
               what="the web view to write its storage")
    app.stop()

    s = start().session
    assert stored(s, "zavri.favorites") == [entry]
    assert _favorites_view(s) == [("Good morning", "早上好")]
    s.click(button(s, "← 返回"))
    look_up(s, "Good morning")
    button(s, "★ 已收藏")


# ---- settings ------------------------------------------------------------------------------------

def test_settings_show_three_rows_and_a_captured_hotkey_replaces_the_old_one(zavri, desktop, page):
    s = page
    menu(s, "⚙️ 设置")
    assert texts(s, ".setRow .setLabel") == ["全局划词热键", "划词后自动朗读", "开机自动启动"]
    assert texts(s, ".setRow .setHint") == ["在任意 App 选中文字后按此键"]
    assert [s.attribute(t, "class") for t in s.find_all(".toggle")] == ["toggle on", "toggle"]

    s.click(button(s, "⌘⇧D"))
    button(s, "按下新组合…")
    desktop.key(zavri.window, "ctrl+shift+k")
    assert wait_message(s, lambda m: m.startswith("热键"), "the hotkey message") == "热键已更新：⌘⇧K"
    button(s, "⌘⇧K")
    assert stored(s, "zavri.settings") == {"autoSpeak": True, "hotkey": "CmdOrCtrl+Shift+K"}

    s.listen(SELECTION)
    press_and_expect_nothing(desktop, zavri, "ctrl+shift+d")
    press_and_expect(desktop, zavri, "ctrl+shift+k", "the new hotkey")

    # Escape ends a capture and leaves the window up; the next Escape hides it. (The look-ups
    # above brought the look-up view back.)
    menu(s, "⚙️ 设置")
    s.click(button(s, "⌘⇧K"))
    button(s, "按下新组合…")
    desktop.key(zavri.window, "Escape")
    button(s, "⌘⇧K")
    time.sleep(QUIET)  # a window that was going to hide would be gone by now
    assert desktop.is_viewable(zavri.window)
    desktop.key(zavri.window, "Escape")
    wait_until(lambda: not desktop.is_viewable(zavri.window), what="main to hide")

    # At the next start the page hands the stored hotkey to the host.
    wait_until(lambda: _storage_written(desktop, "CmdOrCtrl+Shift+K"), 20,
               what="the web view to write its storage")
    zavri.stop()
    again = Zavri(desktop)
    try:
        s = again.session
        s.find(".hint")
        s.listen(SELECTION)

        def looked_up():
            hide_main(again, desktop)
            desktop.set_clipboard("after a restart")
            desktop.run(["xdotool", "key", "ctrl+shift+k"])
            try:
                return wait_until(lambda: s.events(SELECTION), 2)
            except TimeoutError:
                return False

        wait_until(looked_up, 20, interval=0, what="the stored hotkey to work again")
        press_and_expect_nothing(desktop, again, "ctrl+shift+d")
    finally:
        again.stop()


def test_launch_at_login_switch_writes_and_removes_the_autostart_entry(zavri, page, desktop):
    s = page
    entry = desktop.config_home / "autostart" / "ZAVRI.desktop"
    menu(s, "⚙️ 设置")
    toggle = s.find_all(".toggle")[1]
    assert not entry.exists()

    s.click(toggle)
    wait_until(lambda: s.attribute(s.find_all(".toggle")[1], "class") == "toggle on",
               what="the switch to turn on")
    assert entry.is_file()
    [exec_line] = [ln for ln in entry.read_text().splitlines() if ln.startswith("Exec=")]
    assert str(zavri.binary) in exec_line

    # The next start reads the switch's state back from the host.
    zavri.stop()
    again = Zavri(desktop)
    try:
        s = again.session
        s.find(".hint")
        menu(s, "⚙️ 设置")
        wait_until(lambda: s.attribute(s.find_all(".toggle")[1], "class") == "toggle on",
                   what="the switch to show the entry")
        s.click(s.find_all(".toggle")[1])
        wait_until(lambda: s.attribute(s.find_all(".toggle")[1], "class") == "toggle",
                   what="the switch to turn off")
        assert not entry.exists()
        assert message(s) is None
    finally:
        again.stop()


# ---- poster --------------------------------------------------------------------------------------

def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.fixture
def saved_folder(desktop):
    """A Downloads folder named in user-dirs.dirs, as a desktop set up in another language has."""
    folder = desktop.home / "Téléchargements"
    folder.mkdir()
    (desktop.config_home / "user-dirs.dirs").write_text(
        'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n', encoding="utf-8")
    return folder


@pytest.fixture
def file_manager_calls(desktop, tmp_path):
    """Records the calls that reach for the desktop's file manager on the session bus."""
    out = tmp_path / "bus.txt"
    with open(out, "wb") as f:
        proc = subprocess.Popen(["dbus-monitor", "--session",
                                 "interface='org.freedesktop.FileManager1'"],
                                env=desktop.env, stdout=f, stderr=subprocess.STDOUT)
    desktop.procs.append(proc)
    # Becoming a monitor, it sees its own name come and go.
    wait_until(lambda: b"NameLost" in out.read_bytes(), what="dbus-monitor")
    return lambda: out.read_text(errors="replace")


def test_poster_is_saved_into_downloads_and_copied_as_png(saved_folder, zavri, desktop, page,
                                                          file_manager_calls):
    s = page
    look_up(s, "hello world")
    assert s.find_all(".translation.err")  # this build has no translation service
    assert page.invoke("plugin:path|resolve_directory", {"directory": 7}) == str(saved_folder)

    before = int(time.time() * 1000)
    menu(s, "🎨 生成海报")
    shown = wait_message(s, lambda m: m != "海报生成中…", "the poster's outcome")
    after = int(time.time() * 1000)

    [poster] = saved_folder.glob("ZAVRI-*.png")
    assert before <= int(poster.stem.removeprefix("ZAVRI-")) <= after
    data = poster.read_bytes()
    # One row of words and no translation: 380 by 182, drawn at twice the size.
    assert png_size(data) == (760, 364)
    assert not list((desktop.home / "Downloads").iterdir())

    # The saved file is shown in the file manager.
    wait_until(lambda: f'string "{poster.as_uri()}"' in file_manager_calls(),
               what="the file manager to be asked to show the poster")
    assert "member=ShowItems" in file_manager_calls()

    assert shown == "已存到「下载」 · 已复制图片"
    assert b"image/png" in clipboard(desktop, "TARGETS").split()
    assert clipboard(desktop, "image/png") == data


# ---- file import ---------------------------------------------------------------------------------

def file_chooser(zavri, desktop) -> int:
    """The open-file dialog that the program shows over main."""
    return wait_until(lambda: [w for w in desktop.search(pid=zavri.pid, visible=True)
                               if w != zavri.window and desktop.window_title(w) is not None
                               and desktop.xprop(w, "_XEMBED_INFO") is None], 15,
                      what="the open-file dialog")[0]


def closed(desktop, dialog: int) -> bool:
    return not desktop.window_exists(dialog) or not desktop.is_viewable(dialog)


def choose(desktop, dialog: int, path):
    """Types path into the dialog's location bar and opens it."""
    def opened():
        wait_until(lambda: desktop.input_focus() == dialog, what="the dialog to take the focus")
        # The location bar may still be on its way when the typing starts: select what it got
        # and type again until the dialog takes the path.
        desktop.run(["xdotool", "key", "ctrl+l", "ctrl+a"])
        desktop.run(["xdotool", "type", "--delay", "10", str(path)])
        desktop.run(["xdotool", "key", "Return"])
        try:
            return wait_until(lambda: closed(desktop, dialog), 3)
        except TimeoutError:
            return False

    wait_until(opened, 30, interval=0, what="the dialog to open the file")


# file name, its bytes, then the words looked up or the message shown
IMPORTS = [
    ("note.txt", "  Imported words\nfrom a file \n".encode(), "Imported words from a file", None),
    ("blank.md", " \n\t\u3000\n".encode(), None, "文件里没有可用文字"),
    ("latin1.txt", "café".encode("latin-1"), None, "读取失败：stream did not contain valid UTF-8"),
]


@pytest.mark.parametrize("name, content, words, shown", IMPORTS, ids=[c[0] for c in IMPORTS])
def test_file_import_looks_up_the_chosen_text_file_or_says_why_not(zavri, desktop, page, name,
                                                                  content, words, shown):
    path = desktop.home / name
    path.write_bytes(content)
    menu(page, "📄 导入文件")
    dialog = file_chooser(zavri, desktop)
    assert page.find_all(".menu") == []
    choose(desktop, dialog, path)

    if words:
        wait_until(lambda: page.find_all(".translation"), 20, what="the imported text's result")
        assert texts(page, ".word .raw") == words.split()
        assert message(page) is None
    else:
        assert wait_message(page, lambda m: m != "读取中…", "the import's message") == shown
        assert page.text(page.find(".hint")).startswith("选中任意文字")


def test_cancelled_file_import_shows_no_message(zavri, desktop, page):
    menu(page, "📄 导入文件")
    dialog = file_chooser(zavri, desktop)
    wait_until(lambda: desktop.input_focus() == dialog, what="the dialog to take the focus")
    desktop.run(["xdotool", "key", "Escape"])
    wait_until(lambda: closed(desktop, dialog), what="the dialog to close")
    time.sleep(QUIET)  # a message, had the page shown one, would stand by now
    assert message(page) is None
    assert page.text(page.find(".hint")) == "选中任意文字，按 ⌘⇧D 划词注音"
    assert desktop.is_viewable(zavri.window)


# ---- image import (the test build against the local OCR service) ---------------------------------

OCR_KEY = "K12345678901234"
# The smallest PNG: one transparent pixel.
PIXEL_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")


class OcrService:
    def __init__(self, ca: Path):
        self.ca = ca

    def get(self, path: str):
        ctx = ssl.create_default_context(cafile=str(self.ca))
        with urllib.request.urlopen("https://127.0.0.1" + path, context=ctx, timeout=10) as resp:
            return json.load(resp)


@pytest.fixture
def ocr_service(test_build, tmp_path):
    """ocr_server.py alone on 127.0.0.1:443, recognising two lines in every image. The back-end is
    not running, so look-ups go without their translation."""
    binary, _ = test_build
    if build_settings(binary).get("OCR_ENDPOINT") != "https://ocr.zavri.localhost/parse/image":
        pytest.skip(f"{binary} is not built for the local OCR service (see scripts/build-e2e.sh)")
    _bind_or_skip(443).close()
    certs = tmp_path / "certs"
    with serve_on_443("ocr_server.py", certs, "--text", "Scanned\r\nline two"):
        yield OcrService(certs / "ca.pem")


@pytest.mark.parametrize("entry, name", [("📷 导入图片（OCR）", "shot.png"),
                                         ("📄 导入文件", "SCAN.PNG")],
                         ids=["image-import", "file-import"])
def test_image_import_looks_up_the_recognised_text(test_build, ocr_service, desktop, entry, name):
    binary, _ = test_build
    app = Zavri(desktop, binary, {"CURL_CA_BUNDLE": str(ocr_service.ca)})
    try:
        s = app.session
        s.find(".hint")
        image = desktop.home / name
        image.write_bytes(PIXEL_PNG)
        menu(s, entry)
        choose(desktop, file_chooser(app, desktop), image)

        wait_until(lambda: s.find_all(".translation"), 20, what="the recognised text's result")
        assert texts(s, ".word .raw") == ["Scanned", "line", "two"]
        assert ocr_service.get("/__count") == 1
        last = ocr_service.get("/__last")
        assert last["apikey"] == OCR_KEY
        assert [(p["name"], p["value"]) for p in last["parts"]][0] == (
            "base64Image", "data:image/png;base64," + base64.b64encode(PIXEL_PNG).decode())
    finally:
        app.stop()
