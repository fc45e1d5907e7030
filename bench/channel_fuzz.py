#!/usr/bin/python3
"""Soak of the command channel: random and hostile messages from the real page into the host.

Starts the program under Xvfb through WebKitWebDriver (fresh HOME and XDG folders), waits for the
page, sends a warm-up batch, then sends --count messages in batches of --batch through both ways
into the host (see tests/e2e/channel_fuzz.py). Prints the messages sent, the answers received (and
any call answered twice), whether the process is still alive and the host process's RSS before
and after (after a settle of a few seconds).

Run inside a private network namespace:
  unshare -n sh -c 'ip link set lo up && /usr/bin/python3 bench/channel_fuzz.py [--count 100000]'
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import channel_fuzz  # noqa: E402
from harness import Desktop, Zavri, pid_alive  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--bin", default=None)
    opts = ap.parse_args()

    root = Path(tempfile.mkdtemp(prefix="zavri-fuzz-"))
    desk = Desktop(root).start()
    app = None
    try:
        app = Zavri(desk, binary=opts.bin)
        s = app.session
        s.find(".hint")
        channel_fuzz.run(s, opts.batch, batch=opts.batch, seed=999999)  # warm-up
        time.sleep(opts.settle)
        before = channel_fuzz.rss_kib(app.pid)
        started = time.monotonic()
        figures = channel_fuzz.run(s, opts.count, batch=opts.batch, seed=1)
        took = time.monotonic() - started
        time.sleep(opts.settle)
        alive = pid_alive(app.pid)
        after = channel_fuzz.rss_kib(app.pid) if alive else 0
        print(f"messages sent      {figures['sent']}")
        print(f"answers received   {figures['answered']} (answered twice: {figures['twice']}, "
              f"errors: {figures['errors']})")
        print(f"time               {took:.1f} s")
        print(f"process alive      {'yes' if alive else 'no'}; page still answers: "
              f"{'yes' if alive and s.invoke('plugin:app|name') else 'no'}")
        print(f"host RSS before    {before / 1024:.1f} MiB")
        print(f"host RSS after     {after / 1024:.1f} MiB ({(after - before) / 1024:+.1f} MiB)")
    finally:
        if app:
            app.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
