#!/usr/bin/python3
"""Time from a press of the global hotkey to the selection event in the page.

The real program under Xvfb (1280x800x24) with openbox, driven through WebKitWebDriver. The page
records each zavri://selection event with performance.timeOrigin + performance.now(); for each
press the script puts a distinct text on the clipboard, takes time.time() just before it runs
`xdotool key ctrl+shift+d` and, once the event has arrived, subtracts the two wall clocks.
The figure includes xdotool's own start, the 150 ms that a capture waits for the copy to settle,
the clipboard read and the delivery to the page. Prints median, min, max and count, over all
presses and without the first: the page's own listener runs before the benchmark's, and the
first look-up also builds the pronouncing table's index (some 25 ms). Each run starts with a fresh
profile, so the web view's speech synthesiser (auto-speak, just after the first result is drawn)
starts cold and can hold up a press that follows within half a second.

  /usr/bin/python3 bench/hotkey_latency.py [--presses 30] [--bin build/zavri]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from harness import Desktop, Zavri, remove_tree, wait_until  # noqa: E402

SELECTION = "zavri://selection"
TARGET_MS = 200


def measure(presses: int) -> list[float]:
    root = Path(tempfile.mkdtemp(prefix="zavri-bench-"))
    desktop = Desktop(root)
    app = None
    try:
        desktop.start()
        app = Zavri(desktop)
        page = app.session
        page.find(".hint")
        page.listen(SELECTION)
        latencies = []
        for i in range(presses):
            text = f"latency sample {i}"
            desktop.set_clipboard(text)
            pressed = time.time() * 1000
            desktop.run(["xdotool", "key", "ctrl+shift+d"])
            events = wait_until(lambda: len(page.events(SELECTION)) > i and page.events(SELECTION),
                                timeout=10, interval=0.02, what=f"event {i}")
            if len(events) != i + 1 or events[i]["payload"] != text:
                raise RuntimeError(f"press {i}: unexpected events {events[i:]}")
            latencies.append(events[i]["at"] - pressed)
            # The service takes a new press only once it has seen the keys of the last one up.
            time.sleep(0.1)
        return latencies
    finally:
        if app is not None:
            app.stop()
        desktop.stop()
        remove_tree(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--bin", help="the program (default: build/zavri)")
    opts = parser.parse_args()
    if opts.presses < 1:
        parser.error("--presses must be at least 1")
    if opts.bin:
        os.environ["ZAVRI_BIN"] = str(Path(opts.bin).resolve())

    ms = measure(opts.presses)
    print("hotkey press -> selection event in the page (ms; target "
          f"{TARGET_MS}, the 150 ms copy settle included)")
    print(f"  {'':22} {'count':>5} {'median':>7} {'min':>7} {'max':>7} {'under target':>13}")
    rows = [("all presses", ms)]
    if len(ms) > 1:
        rows.append(("after the first", ms[1:]))
    for label, values in rows:
        print(f"  {label:22} {len(values):5d} {statistics.median(values):7.1f} "
              f"{min(values):7.1f} {max(values):7.1f} "
              f"{sum(v < TARGET_MS for v in values):>7d}/{len(values)}")
    print(f"  first press: {ms[0]:.1f}")


if __name__ == "__main__":
    main()
