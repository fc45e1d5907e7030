#!/usr/bin/python3
"""Start-up time and memory of zavri against the floor of a bare WebKitGTK window.

For each program, under one Xvfb screen (1280x800x24) with openbox, with a fresh
HOME and XDG folders per run:
  first frame  time from process start to "ZAVRI_FIRST_FRAME <monotonic-ms>" on
               stderr (both programs print it, ZAVRI_BENCH=1, two animation
               frames after the page's load event)
  memory       PSS (smaps_rollup) summed over the program and all its
               descendants (WebKitWebProcess, WebKitNetworkProcess and any
               sandbox processes), a few seconds after the start
A third program, "view", is the floor window (WebKit's default settings) loading a static copy
of zavri's idle view (the same markup and the built stylesheet, no script): what drawing that
view costs with GPU compositing on, which zavri turns off for its small card.
Runs are interleaved after one discarded warm-up run of each. Prints medians and
the ratios to the floor.

  /usr/bin/python3 bench/startup.py [--runs 7] [--settle 3] [--bin build/zavri]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from harness import Desktop, children_of, kill_all, zavri_bin  # noqa: E402

MARKER = "ZAVRI_FIRST_FRAME "


def build_floor(out_dir: Path) -> Path:
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    binary = out_dir / "floor"
    subprocess.run(["gcc", "-O2", str(HERE / "floor.c"), "-o", str(binary), *flags], check=True)
    return binary


def pss_kib(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def comm(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


IDLE_VIEW = """<!doctype html><html lang="en"><head><meta charset="UTF-8">
<link rel="stylesheet" href="{css}"></head><body><div id="root"><div class="app">
<div class="titlebar"><span class="brand">ZAVRI</span><button class="close">✕</button></div>
<div class="body"><div class="hint">选中任意文字，按 <kbd>⌘⇧D</kbd> 划词注音</div></div>
<div class="actions"><button class="act" disabled>🔊 发音</button><button class="act" disabled>📋 复制</button>
<button class="act" disabled>☆ 收藏</button><div class="moreWrap"><button class="act">⋯ 更多</button></div></div>
</div></div></body></html>
"""


def write_idle_view(out_dir: Path, zavri: Path) -> str | None:
    css = sorted((zavri.parent / "dist" / "assets").glob("*.css"))
    if not css:
        return None
    page = out_dir / "view.html"
    page.write_text(IDLE_VIEW.format(css=css[0].as_uri()), encoding="utf-8")
    return page.as_uri()


class Run:
    def __init__(self, binary: Path, desktop: Desktop, settle: float, timeout: float, args=()):
        self.first_frame_ms = None
        self.pss_kib = None
        self.parts: dict[str, int] = {}
        self.stderr_tail: list[str] = []
        profile = Path(tempfile.mkdtemp(prefix="zavri-bench-"))
        env = dict(desktop.env, ZAVRI_BENCH="1")
        env.update({
            "HOME": str(profile),
            "XDG_DATA_HOME": str(profile / ".local" / "share"),
            "XDG_CONFIG_HOME": str(profile / ".config"),
            "XDG_CACHE_HOME": str(profile / ".cache"),
            "XDG_RUNTIME_DIR": str(profile / "run"),
        })
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            Path(env[key]).mkdir(parents=True, exist_ok=True)
        Path(env["XDG_RUNTIME_DIR"]).mkdir(mode=0o700)
        marker_seen = threading.Event()

        t0 = time.monotonic()
        proc = subprocess.Popen([str(binary), *args], env=env, cwd=profile, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def read_stderr():
            for line in proc.stderr:
                if line.startswith(MARKER) and self.first_frame_ms is None:
                    self.first_frame_ms = float(line[len(MARKER):]) - t0 * 1000.0
                    marker_seen.set()
                else:
                    self.stderr_tail = (self.stderr_tail + [line.rstrip()])[-20:]

        reader = threading.Thread(target=read_stderr, daemon=True)
        reader.start()
        try:
            if not marker_seen.wait(timeout):
                raise RuntimeError(f"{binary.name}: no first frame within {timeout}s "
                                   f"(exit {proc.poll()}): " + "\n".join(self.stderr_tail))
            time.sleep(max(0.0, t0 + settle - time.monotonic()))
            total = 0
            for pid in [proc.pid, *children_of(proc.pid)]:
                kib = pss_kib(pid)
                if kib is not None:
                    total += kib
                    name = comm(pid)
                    self.parts[name] = self.parts.get(name, 0) + kib
            self.pss_kib = total
        finally:
            kids = children_of(proc.pid)
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            kill_all(kids)
            reader.join(5)
            shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after start to read memory")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--bin", type=Path, default=zavri_bin())
    args = ap.parse_args()

    zavri = args.bin.resolve()
    if not os.access(zavri, os.X_OK):
        sys.exit(f"not built: {zavri}")
    work = Path(tempfile.mkdtemp(prefix="zavri-bench-"))
    desktop = Desktop(work / "desktop")
    try:
        floor = build_floor(work)
        programs: dict[str, tuple[Path, tuple]] = {"zavri": (zavri, ()), "floor": (floor, ())}
        view = write_idle_view(work, zavri)
        if view:
            programs["view"] = (floor, (view,))
        desktop.start()
        for binary, extra in programs.values():  # warm-up: file cache, fontconfig cache
            Run(binary, desktop, 0.5, args.timeout, extra)
        results: dict[str, list[Run]] = {name: [] for name in programs}
        for i in range(args.runs):
            order = list(programs) if i % 2 == 0 else list(reversed(programs))
            for name in order:
                binary, extra = programs[name]
                results[name].append(Run(binary, desktop, args.settle, args.timeout, extra))
    finally:
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)

    def med(name, attr):
        return statistics.median(getattr(r, attr) for r in results[name])

    def spread(name, attr, scale=1.0):
        values = [getattr(r, attr) / scale for r in results[name]]
        return f"{min(values):.0f}-{max(values):.0f}"

    names = list(programs)
    mib = 1024.0
    print(f"start-up, {args.runs} interleaved runs each, Xvfb {1280}x{800}x24 + openbox, "
          f"fresh profile per run, memory at {args.settle:g} s")
    print(f"{'':24}" + "".join(f"{n:>12}" for n in names) + "".join(f"{n + '/floor':>14}" for n in names
                                                                      if n != "floor"))
    for label, attr, scale, fmt in (("first frame, median ms", "first_frame_ms", 1.0, "12.0f"),
                                    ("PSS, median MiB", "pss_kib", mib, "12.1f")):
        values = {n: med(n, attr) / scale for n in names}
        print(f"{label:24}" + "".join(format(values[n], fmt) for n in names)
              + "".join(f"{values[n] / values['floor']:14.2f}" for n in names if n != "floor"))
        print(f"{'  min-max':24}" + "".join(f"{spread(n, attr, scale):>12}" for n in names))
    for name in names:
        frames = " ".join(f"{r.first_frame_ms:.0f}" for r in results[name])
        print(f"  {name} first frame per run (ms): {frames}")
    for name in names:
        last = results[name][-1].parts
        parts = ", ".join(f"{k} {v / mib:.1f}" for k, v in sorted(last.items(), key=lambda kv: -kv[1]))
        print(f"  {name} processes (last run, MiB): {parts}")


if __name__ == "__main__":
    main()
