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
Runs are interleaved (zavri, floor, floor, zavri, ...) after one discarded warm-up
run of each. Prints medians and the ratios zavri / floor.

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

from harness import Desktop, children_of, pid_alive, zavri_bin  # noqa: E402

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


class Run:
    def __init__(self, binary: Path, desktop: Desktop, settle: float, timeout: float):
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
        proc = subprocess.Popen([str(binary)], env=env, cwd=profile, stdin=subprocess.DEVNULL,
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
            for kid in kids:
                if pid_alive(kid):
                    try:
                        os.kill(kid, 9)
                    except ProcessLookupError:
                        pass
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
        desktop.start()
        programs = {"zavri": zavri, "floor": floor}
        for binary in programs.values():  # warm-up: file cache, fontconfig cache
            Run(binary, desktop, 0.5, args.timeout)
        results: dict[str, list[Run]] = {name: [] for name in programs}
        for i in range(args.runs):
            order = list(programs) if i % 2 == 0 else list(reversed(programs))
            for name in order:
                results[name].append(Run(programs[name], desktop, args.settle, args.timeout))
    finally:
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)

    def med(name, attr):
        return statistics.median(getattr(r, attr) for r in results[name])

    def spread(name, attr, scale=1.0):
        values = [getattr(r, attr) / scale for r in results[name]]
        return f"{min(values):.0f}-{max(values):.0f}"

    mib = 1024.0
    print(f"start-up, {args.runs} interleaved runs each, Xvfb {1280}x{800}x24 + openbox, "
          f"fresh profile per run, memory at {args.settle:g} s")
    print(f"{'':24}{'zavri':>12}{'floor':>12}{'ratio':>8}")
    zf, ff = med("zavri", "first_frame_ms"), med("floor", "first_frame_ms")
    print(f"{'first frame, median ms':24}{zf:12.0f}{ff:12.0f}{zf / ff:8.2f}")
    print(f"{'  min-max ms':24}{spread('zavri', 'first_frame_ms'):>12}"
          f"{spread('floor', 'first_frame_ms'):>12}")
    zm, fm = med("zavri", "pss_kib") / mib, med("floor", "pss_kib") / mib
    print(f"{'PSS, median MiB':24}{zm:12.1f}{fm:12.1f}{zm / fm:8.2f}")
    print(f"{'  min-max MiB':24}{spread('zavri', 'pss_kib', mib):>12}"
          f"{spread('floor', 'pss_kib', mib):>12}")
    for name in programs:
        frames = " ".join(f"{r.first_frame_ms:.0f}" for r in results[name])
        print(f"  {name} first frame per run (ms): {frames}")
    for name in programs:
        last = results[name][-1].parts
        parts = ", ".join(f"{k} {v / mib:.1f}" for k, v in sorted(last.items(), key=lambda kv: -kv[1]))
        print(f"  {name} processes (last run, MiB): {parts}")


if __name__ == "__main__":
    main()
