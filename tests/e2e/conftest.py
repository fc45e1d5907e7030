import sys
import tempfile
from pathlib import Path

import pytest

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Desktop, Program, Zavri, remove_tree  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"rep_{report.when}", report)


def _failed(request) -> bool:
    return any(getattr(getattr(request.node, f"rep_{w}", None), "failed", False)
               for w in ("setup", "call"))


@pytest.fixture
def desktop(request):
    """A fresh virtual desktop, HOME and XDG folders for one test."""
    # A short root keeps the program's Unix socket path well inside its limit.
    root = Path(tempfile.mkdtemp(prefix="zavri-e2e-"))
    desk = Desktop(root, tray=request.node.get_closest_marker("tray") is not None)
    try:
        desk.start()
        yield desk
    finally:
        desk.stop()
        if _failed(request):
            for log in sorted(desk.logs.glob("*")):
                text = log.read_text(errors="replace").strip()
                if text:
                    print(f"----- {log.name}\n{text[-4000:]}")
        remove_tree(root)


@pytest.fixture
def zavri(desktop):
    """The program started through WebKitWebDriver, its page driven by a session."""
    app = Zavri(desktop)
    try:
        yield app
    finally:
        app.stop()


@pytest.fixture
def launch(desktop):
    """Starts the program as a plain process; every one is stopped after the test."""
    started = []

    def start(*args, **kw):
        prog = Program(desktop, args, **kw)
        started.append(prog)
        return prog

    try:
        yield start
    finally:
        for prog in started:
            prog.stop()
