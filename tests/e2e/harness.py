"""Desktop, WebDriver and X11 utilities for the end-to-end tests.

Each test gets its own virtual desktop: a fresh HOME with XDG folders, an Xvfb
screen, openbox, a private session bus and, on request, a tray. The program is
started either by WebKitWebDriver (which hands the program's own web view to a
WebDriver session) or as a plain process with the same environment.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
IDENTIFIER = "com.quendraval.zavridesktop"
SCREEN = (1280, 800)
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
SNI_WATCHER = "org.kde.StatusNotifierWatcher"


def zavri_bin() -> Path:
    return Path(os.environ.get("ZAVRI_BIN", REPO / "build" / "zavri")).resolve()


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls predicate until it returns something truthy; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def pid_alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z"


def children_of(pid: int) -> list[int]:
    """All descendants of pid, found through the parent links in /proc."""
    parents: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        parents.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def stop_process(proc: subprocess.Popen | None, timeout=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def kill_all(pids):
    """SIGKILL for whatever of pids is still alive."""
    for pid in pids:
        if pid_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def stop_pid(pid: int, timeout=5.0):
    """Ends pid (not a child of ours) and then whatever of its descendants is left."""
    kids = children_of(pid)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            break
        try:
            wait_until(lambda: not pid_alive(pid), timeout, what=f"pid {pid} to end")
            break
        except TimeoutError:
            continue
    kill_all(kids)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read_fd_line(fd: int, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    data = b""
    os.set_blocking(fd, False)
    while not data.endswith(b"\n"):
        try:
            chunk = os.read(fd, 64)
            if not chunk:
                break
            data += chunk
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer on the start-up pipe")
            time.sleep(0.01)
    return data.decode().strip()


class Desktop:
    """A virtual X desktop with its own HOME and XDG folders."""

    def __init__(self, root: Path, tray: bool = False):
        self.root = Path(root)
        self.want_tray = tray
        self.procs: list[subprocess.Popen] = []
        self.home = self.root / "home"
        self.data_home = self.home / ".local" / "share"
        self.config_home = self.home / ".config"
        self.cache_home = self.home / ".cache"
        self.runtime_dir = self.root / "runtime"
        self.logs = self.root / "logs"
        self.display = None
        self.env: dict[str, str] = {}
        self._bus = None

    @property
    def data_dir(self) -> Path:
        return self.data_home / IDENTIFIER

    def start(self) -> "Desktop":
        for d in (self.data_home, self.config_home, self.cache_home, self.logs,
                  self.home / "Downloads"):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_", "WEBKIT_", "GDK_", "ZAVRI_"))
               and k not in ("DISPLAY", "HOME", "XAUTHORITY")}
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })

        r, w = os.pipe()
        try:
            self._spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0",
                                 f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                        env, pass_fds=[w])
            os.close(w)
            w = -1
            self.display = ":" + _read_fd_line(r, 15)
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)
        env["DISPLAY"] = self.display

        r, w = os.pipe()
        try:
            self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--nosyslog", f"--print-address={w}"], env, pass_fds=[w])
            os.close(w)
            w = -1
            env["DBUS_SESSION_BUS_ADDRESS"] = _read_fd_line(r, 15)
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)
        self.env = env

        self._spawn("openbox", ["openbox", "--sm-disable"], env)
        wait_until(lambda: self.run(["wmctrl", "-m"], check=False).returncode == 0,
                   what="the window manager")
        if self.want_tray:
            self.start_tray()
        return self

    def start_tray(self):
        # trayer now and then fails to come up on a busy machine: give it a few tries, and show
        # its log when it never does.
        for attempt in range(3):
            proc = self._spawn("trayer", ["trayer", "--edge", "bottom", "--align", "right",
                                          "--widthtype", "pixel", "--width", "64", "--height", "24",
                                          "--SetDockType", "true"], self.env)
            try:
                self.wait_window(cls="^trayer$", visible=True, timeout=10)
                return
            except TimeoutError:
                stop_process(proc)
        log = (self.logs / "trayer.log").read_text(errors="replace")
        raise TimeoutError(f"trayer did not show its window; its log:\n{log[-2000:]}")

    def start_sni_watcher(self) -> subprocess.Popen:
        """Starts the tests' own StatusNotifierWatcher; returns once it owns its bus name."""
        proc = self._spawn("sni-watcher", [sys.executable, str(Path(__file__).with_name("sni_watcher.py"))],
                           self.env)

        def owned():
            if proc.poll() is not None:
                raise RuntimeError((self.logs / "sni-watcher.log").read_text(errors="replace"))
            return self.name_has_owner(SNI_WATCHER)

        wait_until(owned, what="the StatusNotifierWatcher")
        return proc

    def bus(self):
        """The tests' own connection to the desktop's session bus."""
        from gi.repository import Gio
        if self._bus is None:
            self._bus = Gio.DBusConnection.new_for_address_sync(
                self.env["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        return self._bus

    def bus_call(self, name, path, interface, method, signature=None, args=(), timeout=10.0):
        """Calls a D-Bus method and answers its unpacked reply (a tuple)."""
        from gi.repository import Gio, GLib
        params = GLib.Variant(signature, tuple(args)) if signature else None
        reply = self.bus().call_sync(name, path, interface, method, params, None,
                                     Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack() if reply is not None else ()

    def bus_properties(self, name, path, interface) -> dict:
        return self.bus_call(name, path, "org.freedesktop.DBus.Properties", "GetAll", "(s)",
                             [interface])[0]

    def name_has_owner(self, name) -> bool:
        return self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", "(s)", [name])[0]

    def sni_items(self) -> list[str]:
        """The items that the StatusNotifierWatcher holds."""
        return self.bus_properties(SNI_WATCHER, "/StatusNotifierWatcher",
                                   SNI_WATCHER)["RegisteredStatusNotifierItems"]

    def _spawn(self, name, argv, env, **kw) -> subprocess.Popen:
        log = open(self.logs / f"{name}.log", "ab")
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, **kw)
        log.close()
        self.procs.append(proc)
        return proc

    def run(self, argv, check=True, timeout=15, env_extra=None,
            text=True) -> subprocess.CompletedProcess:
        env = dict(self.env, **(env_extra or {}))
        return subprocess.run(argv, env=env, capture_output=True, text=text, check=check,
                              timeout=timeout)

    def program_env(self, extra=None) -> dict[str, str]:
        env = dict(self.env, ZAVRI_AUTOMATION="1")
        env.update(extra or {})
        return env

    def stop(self):
        if self._bus is not None:
            self._bus.close_sync(None)
            self._bus = None
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs.clear()

    # ---- X queries -------------------------------------------------------

    def search(self, name=None, cls=None, pid=None, visible=False) -> list[int]:
        """Window ids by title or class pattern (regular expressions), pid, visibility."""
        if name is not None and cls is not None:
            raise ValueError("search by name or class, not both")
        argv = ["xdotool", "search", "--all"]
        if visible:
            argv.append("--onlyvisible")
        if pid is not None:
            argv += ["--pid", str(pid)]
        if cls is not None:
            argv += ["--class", cls]
        else:
            argv += ["--name", name if name is not None else ""]
        out = self.run(argv, check=False).stdout
        return [int(x) for x in out.split()]

    def main_windows(self, pid=None, visible=True) -> list[int]:
        """Windows titled ZAVRI, without the tray icon (an XEmbed plug)."""
        return [w for w in self.search(name="^ZAVRI$", pid=pid, visible=visible)
                if self.xprop(w, "_XEMBED_INFO") is None]

    def wait_main_window(self, pid=None, timeout=30.0) -> int:
        return wait_until(lambda: self.main_windows(pid), timeout,
                          what=f"window ZAVRI of pid {pid}")[0]

    def wait_window(self, name=None, cls=None, pid=None, visible=True, timeout=30.0) -> int:
        ids = wait_until(lambda: self.search(name=name, cls=cls, pid=pid, visible=visible),
                         timeout, what=f"window name={name} class={cls} pid={pid}")
        return ids[0]

    def parent(self, wid: int) -> int | None:
        m = re.search(r"Parent window id: (0x[0-9a-fA-F]+)",
                      self.run(["xwininfo", "-children", "-id", str(wid)], check=False).stdout)
        # The root window's parent is 0x0: none.
        return int(m.group(1), 16) or None if m else None

    def inside(self, wid: int, ancestors: list[int]) -> bool:
        """Whether wid is a descendant of one of ancestors."""
        while (wid := self.parent(wid)) is not None:
            if wid in ancestors:
                return True
        return False

    def tray_icons(self, pid: int) -> list[int]:
        """Visible XEmbed plugs of pid that the tray (trayer) has embedded."""
        trays = self.search(cls="^trayer$")
        return [w for w in self.search(pid=pid, visible=True)
                if self.xprop(w, "_XEMBED_INFO") is not None and self.inside(w, trays)]

    def popup_menus(self, pid: int) -> list[int]:
        """Visible pop-up menu windows (override-redirect) of pid."""
        return [w for w in self.search(pid=pid, visible=True)
                if self.xprop(w, "_NET_WM_WINDOW_TYPE") == "_NET_WM_WINDOW_TYPE_POPUP_MENU"]

    def click(self, wid: int, button: int, x: int, y: int):
        """Moves the pointer to x, y inside wid and clicks button there."""
        self.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y),
                  "click", str(button)])

    def pointer(self) -> tuple[int, int]:
        out = self.run(["xdotool", "getmouselocation", "--shell"]).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def xprop(self, wid: int, prop: str) -> str | None:
        res = self.run(["xprop", "-id", str(wid), prop], check=False)
        if res.returncode != 0 or "not found" in res.stdout or "no such atom" in res.stdout:
            return None
        return res.stdout.split("=", 1)[1].strip() if "=" in res.stdout else None

    def xprop_ints(self, wid: int, prop: str) -> list[int] | None:
        raw = self.xprop(wid, prop)
        if raw is None:
            return None
        return [int(x.strip(), 0) for x in raw.split(",") if x.strip()]

    def wm_state(self, wid: int) -> set[str]:
        raw = self.xprop(wid, "_NET_WM_STATE")
        return {x.strip() for x in raw.split(",") if x.strip()} if raw else set()

    def motif_hints(self, wid: int) -> list[int] | None:
        return self.xprop_ints(wid, "_MOTIF_WM_HINTS")

    def frame_extents(self, wid: int) -> list[int] | None:
        return self.xprop_ints(wid, "_NET_FRAME_EXTENTS")

    def window_title(self, wid: int) -> str | None:
        raw = self.xprop(wid, "_NET_WM_NAME")
        return json.loads(raw) if raw else None

    def window_pid(self, wid: int) -> int | None:
        ints = self.xprop_ints(wid, "_NET_WM_PID")
        return ints[0] if ints else None

    def xwininfo(self, wid: int) -> dict[str, str]:
        res = self.run(["xwininfo", "-id", str(wid)], check=False)
        info = {}
        for line in res.stdout.splitlines():
            if ":" in line:
                key, value = line.split(":", 1)
                info[key.strip()] = value.strip()
        return info

    def geometry(self, wid: int) -> tuple[int, int, int, int]:
        """Absolute x, y and the client area's width, height."""
        info = self.xwininfo(wid)
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))

    def map_state(self, wid: int) -> str | None:
        return self.xwininfo(wid).get("Map State")

    def window_exists(self, wid: int) -> bool:
        return self.run(["xwininfo", "-id", str(wid)], check=False).returncode == 0

    def is_viewable(self, wid: int) -> bool:
        return self.map_state(wid) == "IsViewable"

    def active_window(self) -> int | None:
        raw = self.xprop_root("_NET_ACTIVE_WINDOW")
        if not raw:
            return None
        m = re.search(r"0x[0-9a-fA-F]+", raw)
        return int(m.group(0), 16) if m else None

    def input_focus(self) -> int | None:
        """The window holding the X keyboard focus."""
        out = self.run(["xdotool", "getwindowfocus"], check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def xprop_root(self, prop: str) -> str | None:
        res = self.run(["xprop", "-root", prop], check=False)
        if res.returncode != 0 or "=" not in res.stdout:
            return None
        return res.stdout.split("=", 1)[1].strip()

    def close_window(self, wid: int):
        """Asks the window manager to close the window (what its close button does)."""
        self.run(["wmctrl", "-i", "-c", hex(wid)])

    def key(self, wid: int, keys: str):
        self.run(["xdotool", "windowactivate", "--sync", str(wid)], check=False)
        self.run(["xdotool", "key", "--clearmodifiers", keys])

    def set_clipboard(self, text: str):
        """Makes a new xclip process own the CLIPBOARD with text; returns once it serves it."""
        proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)  # it ends when another owner takes over, or with the desktop
        proc.stdin.write(text.encode())
        proc.stdin.close()
        wait_until(lambda: self.run(["xclip", "-o", "-selection", "clipboard"],
                                    check=False, text=False).stdout == text.encode(),
                   what="xclip to own the clipboard")


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status, self.error, self.message = status, error, message


class WebDriver:
    """WebKitWebDriver on a free port, with the desktop's environment."""

    def __init__(self, desktop: Desktop, env_extra=None):
        self.desktop = desktop
        self.port = free_port()
        self.stderr_path = desktop.logs / f"webdriver-{self.port}.log"
        log = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     env=desktop.program_env(env_extra),
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        wait_until(self._ready, 15, what="WebKitWebDriver")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _ready(self) -> bool:
        if self.proc.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver exited: {self.stderr_path.read_text()}")
        try:
            with urllib.request.urlopen(self.url + "/status", timeout=2) as resp:
                return resp.status == 200
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.load(resp)
        except urllib.error.HTTPError as e:
            try:
                value = json.load(e).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
        return payload.get("value")

    def new_session(self, binary: Path, args=()) -> "Session":
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(binary), "args": list(args)}}}}
        value = self.request("POST", "/session", caps)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def browser_pid(self, binary: Path) -> int | None:
        """The program that the driver started: its child running binary."""
        for pid in children_of(self.proc.pid):
            try:
                if Path(os.readlink(f"/proc/{pid}/exe")) == binary:
                    return pid
            except OSError:
                continue
        return None

    def stop(self):
        stop_process(self.proc)


class Session:
    def __init__(self, driver: WebDriver, sid: str, capabilities: dict):
        self.driver, self.id, self.capabilities = driver, sid, capabilities

    def cmd(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    @property
    def url(self) -> str:
        return self.cmd("GET", "/url")

    @property
    def title(self) -> str:
        return self.cmd("GET", "/title")

    def find_all(self, css: str) -> list[str]:
        found = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [e[ELEMENT_KEY] for e in found]

    def find(self, css: str, timeout=10.0) -> str:
        """The first element matching css, waiting for the page to render it."""
        return wait_until(lambda: (self.find_all(css) or [None])[0], timeout,
                          what=f"element {css!r}")

    def text(self, element: str) -> str:
        return self.cmd("GET", f"/element/{element}/text")

    def attribute(self, element: str, name: str):
        return self.cmd("GET", f"/element/{element}/attribute/{name}")

    def rect(self, element: str) -> dict:
        return self.cmd("GET", f"/element/{element}/rect")

    def click(self, element: str):
        self.cmd("POST", f"/element/{element}/click", {})

    def execute(self, script: str, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        """script gets its completion callback as the last entry of `arguments`."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command: str, args: dict | None = None):
        """Calls the host from the page; answers the value or raises CommandError with its text."""
        answer = self.execute_async(
            "const [cmd, args, done] = arguments;"
            "window.__ZAVRI_INTERNALS__.invoke(cmd, args).then("
            "  v => done({ok: true, value: v === undefined ? null : v}),"
            "  e => done({ok: false, error: String(e)}));", command, args or {})
        if not answer["ok"]:
            raise CommandError(answer["error"])
        return answer["value"]

    def listen(self, event: str):
        """Subscribes the page to a host event; events(event) then lists what arrived."""
        self.execute("window.__e2eEvents = window.__e2eEvents || {};"
                     "window.__e2eEvents[arguments[0]] = [];", event)
        handler = self.execute(
            "const event = arguments[0];"
            "return window.__ZAVRI_INTERNALS__.transformCallback(e => window.__e2eEvents[event]"
            "  .push({payload: e.payload, at: performance.timeOrigin + performance.now()}));",
            event)
        self.invoke("plugin:event|listen",
                    {"event": event, "target": {"kind": "Any"}, "handler": handler})

    def events(self, event: str) -> list[dict]:
        """Events received since listen(event): {payload, at} with at in page wall-clock ms."""
        return self.execute("return window.__e2eEvents[arguments[0]]", event)

    def delete(self):
        self.cmd("DELETE", "", timeout=15)


class CommandError(Exception):
    """A host call from the page that was answered with an error text."""


class Program:
    """The program as a plain process (no WebDriver), with the desktop's environment."""

    def __init__(self, desktop: Desktop, args=(), env_extra=None, name="zavri", binary=None):
        self.desktop = desktop
        self.stderr_path = desktop.logs / f"{name}-{time.monotonic_ns()}.stderr"
        err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([str(binary or zavri_bin()), *args],
                                     env=desktop.program_env(env_extra),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err, cwd=desktop.home)
        err.close()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def wait(self, timeout=30.0) -> int:
        return self.proc.wait(timeout)

    def stop(self):
        kids = children_of(self.proc.pid) if self.proc.poll() is None else []
        stop_process(self.proc)
        kill_all(kids)


class Zavri:
    """The program started by WebKitWebDriver, its session and its window `main`."""

    def __init__(self, desktop: Desktop, binary: Path | None = None, env_extra=None):
        self.desktop = desktop
        self.binary = Path(binary).resolve() if binary else zavri_bin()
        if not os.access(self.binary, os.X_OK):
            raise FileNotFoundError(f"program not built: {self.binary} (set ZAVRI_BIN)")
        # The driver passes its environment on to the program it starts.
        self.driver = WebDriver(desktop, env_extra)
        self.session: Session | None = None
        self.pid: int | None = None
        self.window: int | None = None
        try:
            self.session = self.driver.new_session(self.binary)
            self.pid = wait_until(lambda: self.driver.browser_pid(self.binary), 10,
                                  what="the program's process")
            self.window = desktop.wait_main_window(self.pid)
        except Exception:
            self.stop()
            raise

    def stderr(self) -> str:
        """What the program wrote to stderr (it shares the driver's stderr)."""
        return self.driver.stderr_path.read_text(errors="replace")

    def alive(self) -> bool:
        return self.pid is not None and pid_alive(self.pid)

    def stop(self):
        if self.session is not None:
            try:
                self.session.delete()
            except (WebDriverError, OSError):
                pass
            self.session = None
        if self.pid is not None and pid_alive(self.pid):
            stop_pid(self.pid)
        self.driver.stop()


def hand_selection_to_page(session: "Session", text: str, timeout=15.0):
    """Emits the selection event from the page until the page takes it up (leaves its idle hint).

    Right after the page has drawn itself its own subscription may still be on its way, and an
    event sent before it is lost; one that arrives starts a look-up at once, so at most one does."""
    def taken():
        session.invoke("plugin:event|emit", {"event": "zavri://selection", "payload": text})
        try:
            return wait_until(lambda: "选中任意文字" not in session.execute(
                "return document.querySelector('.body').textContent"), 1.0)
        except TimeoutError:
            return False

    wait_until(taken, timeout, interval=0, what=f"the page to take up {text!r}")


def remove_tree(path: Path):
    shutil.rmtree(path, ignore_errors=True)
