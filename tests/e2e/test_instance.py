"""The single-instance guard of the real program when its folder is unusable or its socket flooded."""

import shutil
import socket
import time

import pytest

from harness import IDENTIFIER, pid_alive, zavri_bin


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


def test_a_flooded_hand_over_socket_neither_hangs_a_second_start_nor_the_program(desktop, launch):
    # As on a desktop, where a flood runs the program out of files: a hard limit it cannot raise.
    first = launch("--nofile=1024:1024", str(zavri_bin()), binary=shutil.which("prlimit"))
    w = desktop.wait_main_window(first.pid)
    path = str(desktop.runtime_dir / f"{IDENTIFIER}-siw")
    flood = []
    try:
        # Connect as fast as the program takes connections in, until it takes no more for a while.
        last_gain = time.monotonic()
        while len(flood) < 1100 and time.monotonic() - last_gain < 2:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
                flood.append(s)
                last_gain = time.monotonic()
            except OSError:
                s.close()
                time.sleep(0.01)
        assert len(flood) > 16  # more than the queue of a listener that stopped accepting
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
