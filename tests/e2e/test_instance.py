"""The single-instance guard of the real program when its folder is unusable or its socket flooded."""

import contextlib
import resource
import socket

import pytest

from harness import IDENTIFIER, pid_alive


@pytest.mark.parametrize("runtime", ["missing", "a-file", "too-long"])
def test_second_start_hands_over_when_the_runtime_folder_cannot_serve(desktop, launch, runtime):
    bad = desktop.root / "bad-runtime"
    if runtime == "a-file":
        bad.write_text("x")
    elif runtime == "too-long":
        bad = desktop.root / ("r" * 120)
        bad.mkdir(mode=0o700)
    env = {"XDG_RUNTIME_DIR": str(bad)}
    first = launch(env_extra=env)
    w = desktop.wait_main_window(first.pid)
    second = launch(env_extra=env, name="second")
    assert second.wait(30) == 0, second.stderr()
    assert desktop.main_windows() == [w]
    assert pid_alive(first.pid)


@contextlib.contextmanager
def open_files_limit(n):
    """Processes started inside inherit this limit on open files."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, old[1]), old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, old)


def test_a_flooded_hand_over_socket_neither_hangs_a_second_start_nor_the_program(desktop, launch):
    with open_files_limit(1024):  # as on a desktop, where the flood runs the program out of files
        first = launch()
    w = desktop.wait_main_window(first.pid)
    path = str(desktop.runtime_dir / f"{IDENTIFIER}-siw")
    flood = []
    try:
        for _ in range(1100):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
                flood.append(s)
            except OSError:
                s.close()
        second = launch(name="second")
        assert second.wait(30) == 0, second.stderr()
        assert pid_alive(first.pid)
        assert desktop.main_windows() == [w]
    finally:
        for s in flood:
            s.close()
    third = launch(name="third")
    assert third.wait(30) == 0, third.stderr()
    assert desktop.main_windows() == [w]
