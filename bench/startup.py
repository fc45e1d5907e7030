#!/usr/bin/python3
"""Start-up time and memory of zavri against an honest floor, and its memory after look-ups.

Start-up: three programs, each under one Xvfb screen (1280x800x24) with openbox, with a fresh HOME and
XDG folders per run:
  zavri   the program
  floor   bench/floor.c: a bare GTK 3 + WebKitGTK window with a blank page, under the same
          hardware-acceleration policy as zavri (no GPU compositing)
  view    the same floor window loading a static copy of zavri's idle view (the same markup and the
          built stylesheet, no script): the least that drawing that view can cost
and for each:
  first frame  time from process start to "ZAVRI_FIRST_FRAME <monotonic-ms>" on stderr (all print it
               with ZAVRI_BENCH=1, two animation frames after the page's load event)
  PSS, USS     summed over the program and all its descendants (WebKitWebProcess,
               WebKitNetworkProcess, sandbox processes), from /proc/PID/smaps_rollup a few seconds
               after the start. USS is private memory (Private_Clean + Private_Dirty): unlike PSS it
               does not move with whatever else maps the same libraries.
Runs are interleaved (alternating order) after one discarded warm-up run of each. Prints medians,
min-max and the ratios to the floor and to the static view.

After look-ups: zavri started through WebKitWebDriver (as the end-to-end tests do), idle for the
settle time; then ten look-ups of 1,000 distinct words each, handed to the page as the selection event,
each awaited until its words are drawn (auto-speak off unless --speak: it would go on reading the
last text for minutes); then the window is hidden with the page's close button and
RSS, PSS and USS of the web process are sampled for a few seconds. Prints the idle figure, the figure
right after the look-ups and over the seconds after the hide, with the ratio to idle.

  /usr/bin/python3 bench/startup.py [--runs 7] [--settle 3] [--lookup-runs 3] [--bin build/zavri]
                                   [--compare other/zavri]
"""

import argparse
import os
import random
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

from harness import (Desktop, Zavri, children_of, hand_selection_to_page, kill_all,  # noqa: E402
                     wait_until, zavri_bin)

MARKER = "ZAVRI_FIRST_FRAME "
MIB = 1024.0
WEB_PROCESS = "WebKitWebProces"  # comm is cut to 15 characters


def build_floor(out_dir: Path) -> Path:
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    binary = out_dir / "floor"
    subprocess.run(["gcc", "-O2", str(HERE / "floor.c"), "-o", str(binary), *flags], check=True)
    return binary


def memory_kib(pid: int) -> dict[str, int] | None:
    """rss, pss, uss (Private_Clean + Private_Dirty) and dirty (Private_Dirty) of one process, in KiB.

    The clean part of USS holds library pages that no other process happens to map at the time (a
    second web process elsewhere on the machine halves it); dirty is the process's own memory."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0])
    except (OSError, ValueError):
        return None
    if len(fields) < 4:
        return None
    return {"rss": fields["Rss"], "pss": fields["Pss"],
            "uss": fields["Private_Clean"] + fields["Private_Dirty"], "dirty": fields["Private_Dirty"]}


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
    # The build keeps its page in a private folder beside the program.
    css = sorted((zavri.parent / "private" / "dist" / "assets").glob("*.css")) or sorted(
        (zavri.parent / "dist" / "assets").glob("*.css"))
    if not css:
        return None
    page = out_dir / "view.html"
    page.write_text(IDLE_VIEW.format(css=css[0].as_uri()), encoding="utf-8")
    return page.as_uri()


class Run:
    def __init__(self, binary: Path, desktop: Desktop, settle: float, timeout: float, args=()):
        self.first_frame_ms = None
        self.pss_kib = None
        self.uss_kib = None
        self.dirty_kib = None
        self.parts: dict[str, tuple[int, int]] = {}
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
            pss = uss = dirty = 0
            for pid in [proc.pid, *children_of(proc.pid)]:
                mem = memory_kib(pid)
                if mem is not None:
                    pss += mem["pss"]
                    uss += mem["uss"]
                    dirty += mem["dirty"]
                    name = comm(pid)
                    old = self.parts.get(name, (0, 0))
                    self.parts[name] = (old[0] + mem["pss"], old[1] + mem["uss"])
            self.pss_kib, self.uss_kib, self.dirty_kib = pss, uss, dirty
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


WORDS = ("the of and to in is it you that was for on are with as his they be at one have this from "
         "word but what some we can out other were all there when up use your how said an each she which "
         "do their time if will way about many then them write would like so these her long make thing see "
         "him two has look more day could go come did number sound no most people my over know water than "
         "call first who may down side been now find any new work part take get place made live where after "
         "back little only round man year came show every good me give our under name very through just form "
         "sentence great think say help low line differ turn cause much mean before move right boy old too "
         "same tell does set three want air well also play small end put home read hand port large spell add "
         "even land here must big high such follow act why ask men change went light kind off need house "
         "picture try us again animal point mother world near build self earth father head stand own page "
         "should country found answer school grow study still learn plant cover food sun four between state "
         "keep eye never last let thought city tree cross farm hard start might story saw far sea draw left "
         "late run while press close night real life few north open seem together next white children begin "
         "got walk example ease paper group always music those both mark often letter until mile river car "
         "feet care second book carry took science eat room friend began idea fish mountain stop once base "
         "hear horse cut sure watch color face wood main enough plain girl usual young ready above ever red "
         "list though feel talk bird soon body dog family direct pose leave song measure door product black "
         "short numeral class wind question happen complete ship area half rock order fire south problem "
         "piece told knew pass since top whole king space heard best hour better true during hundred five "
         "remember step early hold west ground interest reach fast verb sing listen six table travel less "
         "morning ten simple several vowel toward war lay against pattern slow center love person money serve "
         "appear road map rain rule govern pull cold notice voice unit power town fine certain fly fall lead "
         "cry dark machine note wait plan figure star box noun field rest correct able pound done beauty "
         "drive stood contain front teach week final gave green oh quick develop ocean warm free minute strong "
         "special mind behind clear tail produce fact street inch multiply nothing course stay wheel full "
         "force blue object decide surface deep moon island foot system busy test record boat common gold "
         "possible plane stead dry wonder laugh thousand ago ran check game shape equate miss brought heat "
         "snow tire bring yes distant fill east paint language among grand ball yet wave drop heart present "
         "heavy dance engine position arm wide sail material size vary settle speak weight general ice matter "
         "circle pair include divide syllable felt perhaps pick sudden count square reason length represent "
         "art subject region energy hunt probable bed brother egg ride cell believe fraction forest sit race "
         "window store summer train sleep prove lone leg exercise wall catch mount wish sky board joy winter "
         "sat written wild instrument kept glass grass cow job edge sign visit past soft fun bright gas "
         "weather month million bear finish happy hope flower clothe strange gone jump baby eight village "
         "meet root buy raise solve metal whether push seven paragraph third shall held hair describe cook "
         "floor either result burn hill safe cat century consider type law bit coast copy phrase silent tall "
         "sand soil roll temperature finger industry value fight lie beat excite natural view sense ear else "
         "quite broke case middle kill son lake moment scale loud spring observe child straight consonant "
         "nation dictionary milk speed method organ pay age section dress cloud surprise quiet stone tiny "
         "climb cool design poor lot experiment bottom key iron single stick flat twenty skin smile crease "
         "hole trade melody trip office receive row mouth exact symbol die least trouble shout except wrote "
         "seed tone join suggest clean break lady yard rise bad blow oil blood touch grew cent mix team wire "
         "cost lost brown wear garden equal sent choose fell fit flow fair bank collect save control decimal "
         "gentle woman captain practice separate difficult doctor please protect noon whose locate ring "
         "character insect caught period indicate radio spoke atom human history effect electric expect crop "
         "modern element hit student corner party supply bone rail imagine provide agree thus capital chair "
         "danger fruit rich thick soldier process operate guess necessary sharp wing create neighbor wash bat "
         "rather crowd corn compare poem string bell depend meat rub tube famous dollar stream fear sight thin "
         "triangle planet hurry chief colony clock mine tie enter major fresh search send yellow gun allow "
         "print dead spot desert suit current lift rose continue block chart hat sell success company subtract "
         "event particular deal swim term opposite wife shoe shoulder spread arrange camp invent cotton born "
         "determine quart nine truck noise level chance gather shop stretch throw shine property column "
         "molecule select wrong gray repeat require broad prepare salt nose plural anger claim continent "
         "oxygen sugar death pretty skill women season solution magnet silver thank branch match suffix "
         "especially fig afraid huge sister steel discuss forward similar guide experience score apple bought "
         "led pitch coat mass card band rope slip win dream evening condition feed tool total basic smell "
         "valley nor double seat arrive master track parent shore division sheet substance favor connect "
         "post spend chord fat glad original share station dad bread charge proper bar offer segment slave "
         "duck instant market degree populate chick dear enemy reply drink occur support speech nature range "
         "steam motion path liquid log meant quotient teeth shell neck").split()


def lookup_text(index: int, count: int) -> str:
    """count words, distinct for each index (a fresh text for every look-up)."""
    rng = random.Random(index)
    return " ".join(rng.choice(WORDS) for _ in range(count))


def drawn_words(page, first: str) -> int:
    # Counted without a list of the cells: such a list would hold every cell of the result until the
    # next garbage collection, long after the result has been replaced.
    return page.execute("const box = document.querySelector('.words'), raw = box && box.querySelector('.raw');"
                        "return raw && raw.textContent === arguments[0] ? box.children.length : 0;", first)


class LookupRun:
    """The web process's memory at idle, after ten large look-ups and after the window is hidden."""

    def __init__(self, binary: Path, desktop: Desktop, settle: float, lookups: int, words: int,
                 watch: float, interval: float, speak: bool):
        self.idle: dict[str, int] = {}
        self.shown: dict[str, int] = {}
        self.samples: list[tuple[float, dict[str, int]]] = []
        self.lookup_ms: list[float] = []
        app = Zavri(desktop, binary)
        try:
            page = app.session
            page.find(".hint")
            web = wait_until(lambda: [p for p in children_of(app.pid) if comm(p) == WEB_PROCESS],
                             what="the web process")
            if len(web) != 1:
                raise RuntimeError(f"expected one web process, found {len(web)}")
            web = web[0]
            if not speak:
                # Auto-speak would go on reading the last 1,000 words for minutes after the hide.
                page.execute("localStorage.setItem('zavri.settings', JSON.stringify("
                             "{autoSpeak: false, hotkey: 'CmdOrCtrl+Shift+D'}))")
            time.sleep(settle)
            self.idle = memory_kib(web)
            for i in range(lookups):
                text = lookup_text(i, words)
                first = text.split()[0]
                t0 = time.monotonic()
                if i == 0:
                    hand_selection_to_page(page, text)
                else:
                    page.invoke("plugin:event|emit", {"event": "zavri://selection", "payload": text})
                wait_until(lambda: drawn_words(page, first) == words, 60, interval=0.02,
                           what=f"look-up {i} drawn")
                self.lookup_ms.append((time.monotonic() - t0) * 1000.0)
            self.shown = memory_kib(web)
            # The page's own close button; a WebDriver click would wait on a window that goes away.
            page.execute("document.querySelector('.close').click()")
            wait_until(lambda: not desktop.is_viewable(app.window), 10, what="the window hidden")
            hidden = time.monotonic()
            while True:
                at = time.monotonic() - hidden
                self.samples.append((at, memory_kib(web)))
                if at >= watch:
                    break
                time.sleep(interval)
        finally:
            app.stop()

    def at(self, seconds: float) -> dict[str, int]:
        """The first sample taken at or after seconds since the hide."""
        return next((m for t, m in self.samples if t >= seconds), self.samples[-1][1])


def start_up(zavri: Path, desktop: Desktop, work: Path, args) -> tuple[list[str], dict[str, list[Run]]]:
    floor = build_floor(work)
    programs: dict[str, tuple[Path, tuple]] = {"zavri": (zavri, ()), "floor": (floor, ())}
    view = write_idle_view(work, zavri)
    if view:
        programs["view"] = (floor, (view,))
    if args.compare:
        programs["compare"] = (args.compare.resolve(), ())
    # A program just built still has dirty pages in the file cache, which count as private dirty
    # memory of every process that maps them (1.5 MiB of zavri's) until they are written back.
    os.sync()
    for binary, extra in programs.values():  # warm-up: file cache, fontconfig cache
        Run(binary, desktop, 0.5, args.timeout, extra)
    results: dict[str, list[Run]] = {name: [] for name in programs}
    for i in range(args.runs):
        order = list(programs) if i % 2 == 0 else list(reversed(programs))
        for name in order:
            binary, extra = programs[name]
            results[name].append(Run(binary, desktop, args.settle, args.timeout, extra))
    return list(programs), results


def print_start_up(names: list[str], results: dict[str, list[Run]], args):
    def values(name, attr, scale):
        return [getattr(r, attr) / scale for r in results[name]]

    ratios = [(n, d) for n, d in (("zavri", "floor"), ("view", "floor"), ("zavri", "view"), ("compare", "view"))
              if n in names and d in names]
    print(f"start-up: {args.runs} interleaved runs each, Xvfb 1280x800x24 + openbox, fresh profile per "
          f"run, memory at {args.settle:g} s, no GPU compositing in any")
    print(f"{'':26}" + "".join(f"{n:>10}" for n in names) + "".join(f"{n + '/' + d:>13}" for n, d in ratios))
    for label, attr, scale, digits in (("first frame, median ms", "first_frame_ms", 1.0, 0),
                                       ("PSS, median MiB", "pss_kib", MIB, 1),
                                       ("USS, median MiB", "uss_kib", MIB, 1),
                                       ("private dirty, median MiB", "dirty_kib", MIB, 1)):
        med = {n: statistics.median(values(n, attr, scale)) for n in names}
        print(f"{label:26}" + "".join(f"{med[n]:10.{digits}f}" for n in names)
              + "".join(f"{med[n] / med[d]:13.2f}" for n, d in ratios))
        spread = {n: f"{min(values(n, attr, scale)):.{digits}f}-{max(values(n, attr, scale)):.{digits}f}"
                  for n in names}
        print(f"{'  min-max':26}" + "".join(f"{spread[n]:>10}" for n in names))
    for name in names:
        frames = " ".join(f"{r.first_frame_ms:.0f}" for r in results[name])
        print(f"  {name} first frame per run (ms): {frames}")
    for name in names:
        last = results[name][-1].parts
        parts = ", ".join(f"{k} {p / MIB:.1f}/{u / MIB:.1f}"
                          for k, (p, u) in sorted(last.items(), key=lambda kv: -kv[1][0]))
        print(f"  {name} processes (last run, PSS/USS MiB): {parts}")


def print_lookups(runs: list[LookupRun], args):
    marks = sorted({m for m in (0.0, 1.0, 2.0, 3.0, 5.0, 10.0, args.watch) if m <= args.watch})
    print(f"web process after {args.lookups} look-ups of {args.words} words, window hidden, auto-speak "
          f"{'on' if args.speak else 'off'}: {len(runs)} runs, medians (MiB)")
    columns = ["idle", "shown"] + [f"hid+{m:g}s" for m in marks]
    print(f"{'':8}" + "".join(f"{c:>9}" for c in columns) + f"{'last/idle':>11}")
    for kind in ("rss", "pss", "uss", "dirty"):
        def med(pick):
            return statistics.median(pick(r)[kind] for r in runs) / MIB
        row = [med(lambda r: r.idle), med(lambda r: r.shown)] + [med(lambda r, m=m: r.at(m)) for m in marks]
        print(f"{kind.upper() if kind != 'dirty' else 'Pr.Dirty':8}" + "".join(f"{v:9.1f}" for v in row) + f"{row[-1] / row[0]:11.2f}")
    for i, r in enumerate(runs):
        trail = " ".join(f"{m['dirty'] / MIB:.0f}" for _, m in r.samples)
        print(f"  run {i}: private dirty idle {r.idle['dirty'] / MIB:.1f}, shown {r.shown['dirty'] / MIB:.1f}, "
              f"after the hide {trail}; look-up ms "
              + " ".join(f"{t:.0f}" for t in r.lookup_ms))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7, help="start-up runs of each program")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after start to read memory")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--lookup-runs", type=int, default=3, help="runs of the look-up phase (0: none)")
    ap.add_argument("--lookups", type=int, default=10)
    ap.add_argument("--words", type=int, default=1000)
    ap.add_argument("--watch", type=float, default=10.0, help="seconds to sample after the hide")
    ap.add_argument("--interval", type=float, default=0.5, help="seconds between samples")
    ap.add_argument("--speak", action="store_true",
                    help="leave auto-speak on in the look-up phase (it keeps reading after the hide)")
    ap.add_argument("--bin", type=Path, default=zavri_bin())
    ap.add_argument("--compare", type=Path, help="another build of zavri to start up in the same runs")
    args = ap.parse_args()

    zavri = args.bin.resolve()
    if not os.access(zavri, os.X_OK):
        sys.exit(f"not built: {zavri}")
    work = Path(tempfile.mkdtemp(prefix="zavri-bench-"))
    desktop = Desktop(work / "desktop")
    names: list[str] = []
    results: dict[str, list[Run]] = {}
    lookups: list[LookupRun] = []
    try:
        desktop.start()
        if args.runs > 0:
            names, results = start_up(zavri, desktop, work, args)
        for _ in range(args.lookup_runs):
            lookups.append(LookupRun(zavri, desktop, args.settle, args.lookups, args.words, args.watch,
                                     args.interval, args.speak))
    finally:
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"({os.cpu_count()} CPUs)")
    if results:
        print_start_up(names, results, args)
    if lookups:
        print_lookups(lookups, args)


if __name__ == "__main__":
    main()
