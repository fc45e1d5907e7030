"""The pop-up as people really use it, in the real window: long texts spoken without freezing the
page, stored records written by something else, the Super key in hotkey capture, and menu entries
that keep to one line."""

import json
import random
import time

import pytest

from harness import hand_selection_to_page, wait_until
from test_hotkey import SELECTION, press_and_expect_nothing
from test_popup import button, menu, stored, texts, wait_message


@pytest.fixture
def page(zavri):
    zavri.session.find(".hint")
    return zavri.session


def raw_stored(s, key: str):
    return s.execute("return localStorage.getItem(arguments[0])", key)


# ---- speech --------------------------------------------------------------------------------------

# Records what the page hands to the web view's speech synthesis and what the synthesis reports back.
# (On the prototype: the web view may drop a property set on its speechSynthesis object.)
RECORD_SPEECH = """
window.__speech = {texts: [], said: 0, started: 0, ended: 0, errors: []};
const speak = SpeechSynthesis.prototype.speak;
SpeechSynthesis.prototype.speak = function (u) {
  __speech.texts.push(u.text);
  __speech.said += u.text.split(' ').length;
  u.addEventListener('start', () => __speech.started++);
  u.addEventListener('end', () => __speech.ended++);
  u.addEventListener('error', (e) => __speech.errors.push(e.error));
  return speak.call(this, u);
};"""

SPEECH_STATE = """return {words: document.querySelectorAll('.word').length,
  texts: __speech.texts.length, said: __speech.said, started: __speech.started, ended: __speech.ended,
  errors: __speech.errors}"""

WORDS = ("the people would like to know where this small river goes after the rain has stopped "
         "and whether anyone ever found out what happened to their old house near the bridge").split()
MAX_TRIP = 0.75
WORDS_WITHIN = 2.0


def long_text(n: int) -> str:
    rnd = random.Random(9)
    return " ".join(rnd.choice(WORDS) + ("." if i % 17 == 16 else "") for i in range(n))


def spoken(s) -> str:
    return " ".join(s.execute("return __speech.texts"))


def all_said(state: dict, words: int) -> bool:
    """Whether the utterances so far hold all the words and have all ended."""
    return state["said"] == words and state["ended"] == state["texts"]


def test_a_long_look_up_is_spoken_without_freezing_the_page(page):
    s = page
    s.execute(RECORD_SPEECH)
    assert stored(s, "zavri.settings") is None  # auto-speak is on by default

    # The synthesiser's start-up and the pronouncing table's first use happen once per run, on the
    # first look-up: take them out of the figures.
    hand_selection_to_page(s, "Hello there.")
    wait_until(lambda: all_said(s.execute(SPEECH_STATE), 2), 20, what="the first look-up to be spoken")
    assert spoken(s) == "Hello there."
    s.execute("__speech.texts = []; __speech.said = __speech.started = __speech.ended = 0;")

    text = long_text(3000)
    press = time.monotonic()
    s.invoke("plugin:event|emit", {"event": SELECTION, "payload": text})
    trips, words_at, state = [time.monotonic() - press], None, None
    deadline = press + 90
    while time.monotonic() < deadline:
        before = time.monotonic()
        state = s.execute(SPEECH_STATE)
        after = time.monotonic()
        trips.append(after - before)
        if words_at is None and state["words"] == 3000:
            words_at = after - press
        if words_at is not None and all_said(state, 3000):
            break
    worst = max(trips)
    print(f"{len(trips)} round trips, the slowest {worst:.3f} s; words after {words_at} s; "
          f"{state['texts']} utterances")

    assert words_at is not None and words_at < WORDS_WITHIN, f"words in the page after {words_at} s"
    assert worst < MAX_TRIP, f"a round trip to the page took {worst:.3f} s"
    # The whole text was spoken, in order, as many short utterances that all ran to their end.
    assert state["errors"] == []
    assert state["started"] == state["ended"] == state["texts"] > 100
    assert spoken(s) == text


# ---- records written by something else -----------------------------------------------------------

FOREIGN_FAVORITES = json.dumps([
    None, 7, "loose", ["kept?"],
    {"text": 42, "translation": "数"},
    {"translation": "无"},
    {"text": "kept", "translation": {"zh": "对象"}, "at": "yesterday"},
    {"text": "fine", "translation": "好", "at": 1},
], ensure_ascii=False, separators=(",", ":"))
FOREIGN_SETTINGS = '{"autoSpeak":"yes","hotkey":7}'

FAV_ROWS = """return [...document.querySelectorAll('.favRow')].map(r => [
  r.querySelector('.favText').textContent, r.querySelector('.favTr')?.textContent ?? ''])"""
CARD_HEIGHT = "const a = document.querySelector('.app'); return a ? a.getBoundingClientRect().height : 0"


def test_records_written_by_something_else_show_what_they_can_and_stay_as_they_were(page):
    s = page
    s.execute("localStorage.setItem('zavri.favorites', arguments[0]);"
              "localStorage.setItem('zavri.settings', arguments[1]);",
              FOREIGN_FAVORITES, FOREIGN_SETTINGS)
    s.cmd("POST", "/refresh", {})
    s.find(".hint")
    full = s.execute("return window.innerHeight")

    menu(s, "⚙️ 设置")
    button(s, "⌘⇧D")
    assert [s.attribute(t, "class") for t in s.find_all(".toggle")] == ["toggle", "toggle"]
    s.click(button(s, "← 返回"))

    menu(s, "⭐ 我的收藏")
    button(s, "← 返回")
    assert s.execute(FAV_ROWS) == [["kept", ""], ["fine", "好"]]
    assert s.execute(CARD_HEIGHT) == full

    # The page goes on working: a look-up draws its words.
    hand_selection_to_page(s, "Good morning")
    wait_until(lambda: texts(s, ".word .raw") == ["Good", "morning"], 20, what="the words")
    assert s.execute(CARD_HEIGHT) == full

    assert raw_stored(s, "zavri.favorites") == FOREIGN_FAVORITES
    assert raw_stored(s, "zavri.settings") == FOREIGN_SETTINGS


# ---- hotkey capture ------------------------------------------------------------------------------

def test_super_key_counts_as_cmd_or_ctrl_in_hotkey_capture(zavri, desktop, page):
    s = page
    menu(s, "⚙️ 设置")
    s.click(button(s, "⌘⇧D"))
    button(s, "按下新组合…")
    desktop.key(zavri.window, "super+shift+j")
    assert wait_message(s, lambda m: m.startswith("热键"), "the hotkey message") == "热键已更新：⌘⇧J"
    button(s, "⌘⇧J")
    assert stored(s, "zavri.settings") == {"autoSpeak": True, "hotkey": "CmdOrCtrl+Shift+J"}

    # A capital J typed anywhere is no hotkey.
    s.listen(SELECTION)
    press_and_expect_nothing(desktop, zavri, "shift+j")


# ---- menu ----------------------------------------------------------------------------------------

# Each entry: its text, whether all of its line boxes share one line, its height, its horizontal
# extent and whether its text is cut off.
MENU_ENTRIES = """return [...document.querySelectorAll('.menu .menuItem')].map(b => {
  const range = document.createRange();
  range.selectNodeContents(b);
  const rects = [...range.getClientRects()].filter(r => r.width > 0);
  const box = b.getBoundingClientRect();
  return {text: b.textContent,
          oneLine: Math.max(...rects.map(r => r.top)) < Math.min(...rects.map(r => r.bottom)),
          height: box.height, left: box.left, right: box.right,
          cut: b.scrollWidth > b.clientWidth};
})"""


def test_every_menu_entry_stays_on_one_line(page):
    s = page
    s.click(button(s, "⋯ 更多"))
    s.find(".menu")
    entries = s.execute(MENU_ENTRIES)
    width = s.execute("return window.innerWidth")
    assert [e["text"] for e in entries] == [
        "🎨 生成海报", "⭐ 我的收藏", "📷 导入图片（OCR）", "📄 导入文件", "⚙️ 设置"]
    for e in entries:
        assert e["oneLine"], f"{e['text']!r} wraps"
        assert not e["cut"], f"{e['text']!r} is cut off"
        assert 0 <= e["left"] and e["right"] <= width, f"{e['text']!r} leaves the window"
    assert len({round(e["height"]) for e in entries}) == 1, entries


# ---- a hidden window keeps no layout -------------------------------------------------------------

LAYOUT = """const words = document.querySelector('.words');
return {state: document.visibilityState, boxes: words.getClientRects().length,
  height: words.getBoundingClientRect().height, words: words.children.length,
  scrolled: document.querySelector('.body').scrollTop};"""


def test_a_hidden_window_keeps_no_layout_and_shows_its_result_again_where_it_was(zavri, page):
    s, w = page, zavri.window
    s.execute("localStorage.setItem('zavri.settings', JSON.stringify({autoSpeak: false}))")
    hand_selection_to_page(s, long_text(600))
    wait_until(lambda: s.execute(LAYOUT)["words"] == 600, 20, what="the words")
    s.execute("document.querySelector('.body').scrollTop = 500")
    shown = s.execute(LAYOUT)
    assert shown["state"] == "visible" and shown["boxes"] == 1 and shown["height"] > 0
    assert shown["scrolled"] == 500

    s.invoke("plugin:window|hide", {"label": "main"})
    wait_until(lambda: not zavri.desktop.is_viewable(w), what="main to be hidden")
    # The page learns of the hide just after the window goes.
    hidden = wait_until(lambda: (l := s.execute(LAYOUT))["state"] == "hidden" and l, what="the page hidden")
    assert hidden["boxes"] == 0 and hidden["words"] == 600

    s.invoke("plugin:window|show", {"label": "main"})
    wait_until(lambda: zavri.desktop.is_viewable(w), what="main to be shown")
    again = wait_until(lambda: (l := s.execute(LAYOUT))["state"] == "visible" and l, what="the page shown")
    assert again == shown
    assert texts(s, ".word .raw") == long_text(600).split()
