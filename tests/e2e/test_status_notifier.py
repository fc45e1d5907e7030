"""The tray icon of the real program as a StatusNotifierItem, held by the tests' own
StatusNotifierWatcher on the desktop's private session bus: its properties, its activations, its
menu exported as com.canonical.dbusmenu, and the XEmbed icon that stands in while no watcher runs."""

import time
from types import SimpleNamespace

import pytest

from harness import REPO, pid_alive, stop_process, wait_until

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TOOLTIP = "ZAVRI · 选中文字按 ⌘⇧D 划词"
ICON = REPO / "icons" / "window-16x16.rgba"
# Long enough for an activation to open a menu, or for a quitting program to be gone.
QUIET = 1.0


def split_item(item: str) -> tuple[str, str]:
    """"<bus name>/<object path>" as the watcher lists it."""
    name, _, path = item.partition("/")
    return name, "/" + path


@pytest.fixture
def watcher(desktop):
    return desktop.start_sni_watcher()


@pytest.fixture
def program(desktop, watcher, launch):
    """The program as a plain process, its window `main` up and its item held by the watcher."""
    prog = launch()
    main = desktop.wait_main_window(prog.pid)
    items = wait_until(desktop.sni_items, what="the item to register")
    assert len(items) == 1
    name, path = split_item(items[0])
    return SimpleNamespace(proc=prog, main=main, name=name, path=path)


def item_call(desktop, program, method, signature=None, args=()):
    return desktop.bus_call(program.name, program.path, ITEM, method, signature, args)


def menu_call(desktop, program, method, signature=None, args=()):
    path = desktop.bus_properties(program.name, program.path, ITEM)["Menu"]
    return desktop.bus_call(program.name, path, MENU, method, signature, args)


def hide_main(desktop, program):
    desktop.close_window(program.main)
    wait_until(lambda: not desktop.is_viewable(program.main), what="main to be hidden")


def test_registers_one_item_with_tooltip_icon_and_menu(desktop, program):
    owner = desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", "(s)", [program.name])[0]
    assert owner == program.proc.pid

    props = desktop.bus_properties(program.name, program.path, ITEM)
    assert props["Category"] == "ApplicationStatus"
    assert props["Status"] == "Active"
    assert props["ToolTip"][2] == TOOLTIP
    assert props["ItemIsMenu"] is False

    (width, height, pixels), = props["IconPixmap"]
    assert (width, height) == (16, 16) and len(pixels) == 16 * 16 * 4
    rgba = ICON.read_bytes()
    # ARGB32 in network byte order: alpha first, then red, green, blue.
    first_row = b"".join(bytes([rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]])
                         for i in range(0, 16 * 4, 4))
    assert bytes(pixels[:16 * 4]) == first_row

    assert props["Menu"] == "/MenuBar"
    menu = desktop.bus_properties(program.name, props["Menu"], MENU)
    assert menu["Version"] >= 3


@pytest.mark.parametrize("method, args, shows, opens_menu", [
    ("Activate", (0, 0), True, True),
    ("ContextMenu", (0, 0), True, True),
    ("SecondaryActivate", (0, 0), True, False),
], ids=["activate", "context-menu", "secondary-activate"])
def test_activation_shows_and_focuses_hidden_main(desktop, program, method, args, shows, opens_menu):
    hide_main(desktop, program)
    desktop.run(["xdotool", "mousemove", "900", "700"])
    item_call(desktop, program, method, "(ii)", args)

    wait_until(lambda: desktop.is_viewable(program.main), what="main to be shown")
    wait_until(lambda: desktop.input_focus() == program.main, what="main to take the keyboard focus")
    if opens_menu:
        menus = wait_until(lambda: desktop.popup_menus(program.proc.pid), what="the tray menu")
        assert len(menus) == 1
        # The menu rises from the pointer: its bottom edge is at the cursor.
        x, y, width, height = desktop.geometry(menus[0])
        assert abs(y + height - 700) <= 1 and x <= 900 <= x + width
        desktop.run(["xdotool", "key", "Escape"])
        wait_until(lambda: not desktop.popup_menus(program.proc.pid), what="the menu to close")

    time.sleep(QUIET)
    assert desktop.popup_menus(program.proc.pid) == []
    assert program.proc.proc.poll() is None
    assert desktop.is_viewable(program.main)


def test_scroll_does_nothing(desktop, program):
    hide_main(desktop, program)
    item_call(desktop, program, "Scroll", "(is)", (120, "vertical"))
    time.sleep(QUIET)
    assert not desktop.is_viewable(program.main)
    assert desktop.popup_menus(program.proc.pid) == []


def test_menu_holds_the_quit_item_whose_click_ends_the_program_with_0(desktop, program):
    revision, (root, root_props, children) = menu_call(desktop, program, "GetLayout", "(iias)", (0, -1, []))
    assert root == 0 and root_props.get("children-display") == "submenu"
    assert len(children) == 1
    item, props, grandchildren = children[0]
    assert props["label"] == "退出 ZAVRI"
    assert props.get("enabled", True) is True and props.get("visible", True) is True
    assert props.get("type", "standard") == "standard" and "children-display" not in props
    assert grandchildren == []

    from gi.repository import GLib
    menu_call(desktop, program, "Event", "(isvu)", (item, "clicked", GLib.Variant("s", ""), 0))

    assert program.proc.wait(15) == 0, program.proc.stderr()
    wait_until(lambda: desktop.sni_items() == [], what="the item to be removed")


@pytest.mark.tray
def test_watcher_that_restarts_gets_the_item_again_and_the_tray_stands_in_meanwhile(
        desktop, watcher, program):
    # While the watcher holds the item, the XEmbed tray shows no second icon.
    time.sleep(QUIET)
    assert desktop.tray_icons(program.proc.pid) == []

    stop_process(watcher)
    wait_until(lambda: desktop.tray_icons(program.proc.pid), what="the XEmbed icon in the tray")

    desktop.start_sni_watcher()
    items = wait_until(desktop.sni_items, what="the item to register again")
    assert [split_item(i) for i in items] == [(program.name, program.path)]
    wait_until(lambda: not desktop.tray_icons(program.proc.pid), what="the XEmbed icon to go")
    assert pid_alive(program.proc.pid)


@pytest.mark.tray
def test_watcher_that_comes_and_goes_beside_the_tray_moves_the_icon_without_a_complaint(desktop, launch):
    prog = launch()
    desktop.wait_main_window(prog.pid)
    wait_until(lambda: desktop.tray_icons(prog.pid), what="the XEmbed icon in the tray")
    for _ in range(3):
        watcher = desktop.start_sni_watcher()
        wait_until(desktop.sni_items, what="the item to register")
        wait_until(lambda: not desktop.tray_icons(prog.pid), what="the XEmbed icon to go")
        stop_process(watcher)
        wait_until(lambda: desktop.tray_icons(prog.pid), what="the XEmbed icon to come back")
    time.sleep(QUIET)
    assert pid_alive(prog.pid)
    assert prog.stderr() == ""
