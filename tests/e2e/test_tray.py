"""The tray icon of the real program, embedded in trayer: its clicks bring up `main`, and its menu's
one item ends the program."""

import time
from types import SimpleNamespace

import pytest

from harness import pid_alive, wait_until

pytestmark = pytest.mark.tray

# Long enough for a release to open a menu, or for a quitting program to be gone.
QUIET = 1.0
TRAY_HEIGHT = 24
# GTK's complaint about a tray icon made twice came on in about three starts of five; twelve clean
# starts in a row would then be chance about once in 80,000 runs.
STARTS = 12


@pytest.fixture
def program(desktop, launch):
    """The program as a plain process, its window `main` up and its icon in the tray."""
    prog = launch()
    main = desktop.wait_main_window(prog.pid)
    icon = wait_until(lambda: desktop.tray_icons(prog.pid), what="the tray icon")[0]
    return SimpleNamespace(proc=prog, main=main, icon=icon)


def hide_main(desktop, program):
    # A close request only hides `main`.
    desktop.close_window(program.main)
    wait_until(lambda: not desktop.is_viewable(program.main), what="main to be hidden")
    assert desktop.input_focus() != program.main


def click_icon(desktop, program, button):
    _, _, width, height = desktop.geometry(program.icon)
    desktop.click(program.icon, button, width // 2, height // 2)


def wait_menu(desktop, program) -> int:
    menus = wait_until(lambda: desktop.popup_menus(program.proc.pid), what="the tray menu")
    assert len(menus) == 1
    return menus[0]


def test_icon_is_embedded_in_the_tray(desktop, program):
    assert len(desktop.tray_icons(program.proc.pid)) == 1
    tray = desktop.search(cls="^trayer$", visible=True)[0]
    tx, ty, tw, th = desktop.geometry(tray)
    x, y, width, height = desktop.geometry(program.icon)
    assert 0 < width <= TRAY_HEIGHT and 0 < height <= TRAY_HEIGHT
    assert tx <= x and x + width <= tx + tw and ty <= y and y + height <= ty + th


@pytest.mark.parametrize("button, opens_menu", [(1, True), (3, True), (2, False)],
                         ids=["left", "right", "middle"])
def test_click_shows_and_focuses_hidden_main(desktop, program, button, opens_menu):
    hide_main(desktop, program)
    click_icon(desktop, program, button)

    wait_until(lambda: desktop.is_viewable(program.main), what="main to be shown")
    wait_until(lambda: desktop.input_focus() == program.main,
               what="main to take the keyboard focus")
    if opens_menu:
        menu = wait_menu(desktop, program)
        # The menu rises from the pointer: its bottom edge is at the cursor.
        px, py = desktop.pointer()
        x, y, width, height = desktop.geometry(menu)
        assert abs(y + height - py) <= 1 and x <= px <= x + width
        desktop.run(["xdotool", "key", "Escape"])
        wait_until(lambda: not desktop.popup_menus(program.proc.pid), what="the menu to close")

    time.sleep(QUIET)  # a menu would be open by now, a quitting program gone
    assert desktop.popup_menus(program.proc.pid) == []
    assert program.proc.proc.poll() is None
    assert desktop.is_viewable(program.main)


def test_quit_item_ends_the_program_with_0_and_frees_the_single_instance(desktop, program,
                                                                        launch):
    click_icon(desktop, program, 3)
    menu = wait_menu(desktop, program)
    _, _, width, height = desktop.geometry(menu)
    desktop.click(menu, 1, width // 2, height // 2)

    assert program.proc.wait(15) == 0, program.proc.stderr()
    assert not desktop.window_exists(program.icon)

    # With the instance guard and the hotkey let go, the next start is a first instance again.
    second = launch(name="second")
    desktop.wait_main_window(second.pid)
    wait_until(lambda: desktop.tray_icons(second.pid), what="the new tray icon")
    assert pid_alive(second.pid), second.stderr()


def test_starts_beside_the_tray_write_nothing_on_stderr(desktop, launch):
    complaints = []
    for i in range(STARTS):
        prog = launch(name=f"start-{i}")
        desktop.wait_main_window(prog.pid)
        wait_until(lambda: desktop.tray_icons(prog.pid), what="the tray icon")
        time.sleep(QUIET)  # the first frames of the window and the icon are drawn
        prog.stop()
        if prog.stderr():
            complaints.append(f"start {i}: {prog.stderr().strip()}")
    assert complaints == []
