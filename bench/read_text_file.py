#!/usr/bin/python3
"""Memory and main-thread freeze of `read_text_file` on a large text file.

The real program under Xvfb with openbox, driven through WebKitWebDriver. The page reads a file of
--size-mb megabytes of ASCII text through `read_text_file`. Meanwhile a probe thread asks the running
instance's main thread for a round trip every 20 ms, the way a second start does (a hand-over message
on its single-instance socket, answered once the main thread has handled it); the longest round trip
is the longest the window, tray and hotkey had to wait. Prints the host process's peak resident memory
(VmHWM) before and after the read, and what the read added to it, in MB and as a multiple of the size.

  /usr/bin/python3 bench/read_text_file.py [--size-mb 200] [--bin build/zavri]
"""

import argparse
import os
import socket
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from harness import IDENTIFIER, Desktop, Zavri, remove_tree  # noqa: E402

HAND_OVER_TAG = 1542
MB = 1024 * 1024


def peak_rss(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def round_trip(path: Path) -> float:
    payload = b"/|zavri\0"
    start = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(path))
        s.sendall(struct.pack("<II", HAND_OVER_TAG, len(payload)) + payload)
        got = b""
        while len(got) < 4:
            chunk = s.recv(4 - len(got))
            if not chunk:
                break
            got += chunk
    return (time.monotonic() - start) * 1000


def measure(size_mb: int, binary: Path | None):
    root = Path(tempfile.mkdtemp(prefix="zavri-bench-"))
    desktop = Desktop(root)
    app = None
    try:
        desktop.start()
        text = root / "big.txt"
        line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
        with open(text, "wb") as f:
            f.write(line * (size_mb * MB // len(line)))
        size = text.stat().st_size

        app = Zavri(desktop, binary=binary)
        s = app.session
        s.find(".hint")
        sock = desktop.runtime_dir / f"{IDENTIFIER}-siw"
        idle = max(round_trip(sock) for _ in range(10))
        before = peak_rss(app.pid)

        worst = [0.0]
        done = threading.Event()

        def probe():
            while not done.is_set():
                worst[0] = max(worst[0], round_trip(sock))
                time.sleep(0.02)

        t = threading.Thread(target=probe)
        t.start()
        start = time.monotonic()
        length = s.execute_async(
            "const [path, done] = arguments;"
            "window.__ZAVRI_INTERNALS__.invoke('read_text_file', {path}).then("
            "  v => done(v.length), e => done(String(e)));", str(text))
        elapsed = (time.monotonic() - start) * 1000
        done.set()
        t.join()
        after = peak_rss(app.pid)

        print(f"file: {size / MB:.0f} MB; answered {length} characters in {elapsed:.0f} ms")
        print(f"host peak RSS: {before / MB:.0f} MB before, {after / MB:.0f} MB after: "
              f"+{(after - before) / MB:.0f} MB ({(after - before) / size:.1f}x the file)")
        print(f"main-thread round trip: {idle:.1f} ms idle (worst of 10), "
              f"{worst[0]:.0f} ms worst during the read")
    finally:
        if app:
            app.stop()
        desktop.stop()
        remove_tree(root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=int, default=200)
    ap.add_argument("--bin", type=Path, default=None)
    args = ap.parse_args()
    measure(args.size_mb, args.bin.resolve() if args.bin else None)


if __name__ == "__main__":
    main()
