"""Random and hostile command messages sent from the real page, in batches, through both ways into
the host: the host's bridge (what the page's invoke uses) and the page-world handler that any frame
can post to. Shared by the end-to-end test and bench/channel_fuzz.py."""

# Runs one batch in the page: arguments (seed, count, done). Answers {sent, answered, twice, errors}.
BATCH = r"""
const [seed, count, done] = arguments;
let s = seed >>> 0;
const rnd = () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
const pick = (a) => a[Math.floor(rnd() * a.length)];
const cmds = ["plugin:app|name", "plugin:app|version", "plugin:event|emit", "plugin:event|listen",
  "plugin:event|unlisten", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body",
  "plugin:path|join", "plugin:path|basename", "plugin:window|is_visible", "read_text_file",
  "plugin:fs|read_file", "plugin:nosuch|x", "plugin:", "no_such_command", "", "plugin:app"];
const nest = (n, open, close) => open.repeat(n) + "1" + close.repeat(n);
function value(depth) {
  switch (Math.floor(rnd() * (depth > 4 ? 6 : 9))) {
    case 0: return null;
    case 1: return rnd() < 0.5;
    case 2: return Math.floor((rnd() - 0.5) * 2 ** 40);
    case 3: return pick(["", "x", "/etc/hostname", "fuzz:e", "\ud800", "a".repeat(Math.floor(rnd() * 300))]);
    case 4: return pick([1e308, -0, 0.5, 4294967296, -1]);
    case 5: return [];
    case 6: return Array.from({length: Math.floor(rnd() * 4)}, () => value(depth + 1));
    default: {
      const o = {};
      for (const k of ["event", "payload", "rid", "path", "handler", "eventId", "paths", "label"])
        if (rnd() < 0.3) o[k] = value(depth + 1);
      return o;
    }
  }
}
function message() {
  const r = rnd();
  if (r < 0.45) {  // a message with random fields
    const m = {cmd: rnd() < 0.9 ? pick(cmds) : value(3)};
    if (rnd() < 0.8) m.args = rnd() < 0.8 ? value(0) : value(3);
    if (rnd() < 0.2) m.bytes = value(3);
    return JSON.stringify(m);
  }
  if (r < 0.6) {  // a valid call cut short or with one character changed
    const t = JSON.stringify({cmd: "plugin:event|emit", args: {event: "fuzz:e", payload: [1, {a: "b"}]}});
    const i = Math.floor(rnd() * t.length);
    return rnd() < 0.5 ? t.slice(0, i) : t.slice(0, i) + String.fromCharCode(Math.floor(rnd() * 65536)) + t.slice(i + 1);
  }
  if (r < 0.7)  // random text
    return Array.from({length: Math.floor(rnd() * 64)}, () => String.fromCharCode(Math.floor(rnd() * 128))).join("");
  if (r < 0.98) {  // nesting in the places a value goes: arguments, event payload, rid
    const n = Math.floor(rnd() * 600);
    return pick([
      `{"cmd":"plugin:event|emit","args":{"event":"fuzz:e","payload":${nest(n, '{"a":[', "]}")}}}`,
      `{"cmd":"plugin:http|fetch_read_body","args":{"rid":${nest(n, "[", "]")}}}`,
      `{"cmd":"plugin:app|name","args":${nest(n, '{"a":', "}")}}`]);
  }
  // very deep
  return pick([
    `{"cmd":"plugin:event|emit","args":{"event":"fuzz:e","payload":${nest(80000, "[", "]")}}}`,
    `{"cmd":"plugin:http|fetch_read_body","args":{"rid":${nest(80000, '{"a":', "}")}}}`,
    `{"cmd":"plugin:app|name","bytes":1}`, `{"cmd":"plugin:app|name","bytes":null}`]);
}
const replies = new Map();
let answered = 0, twice = 0, errors = 0;
const got = (id, text) => {
  const n = (replies.get(id) || 0) + 1;
  replies.set(id, n);
  if (n === 1) answered++; else twice++;
  try { if (!JSON.parse(text).ok) errors++; } catch (e) { errors++; }
};
const onReply = (e) => {
  const d = e.detail;
  if (typeof d !== "string" || !d.startsWith("fz")) return;
  const cut = d.indexOf("\n");
  got(d.slice(0, cut), d.slice(cut + 1));
};
window.addEventListener("zavri:reply", onReply);
const direct = window.webkit.messageHandlers.zavri;
let sent = 0;
for (let i = 0; i < count; i++) {
  const id = "fz" + seed + "-" + i;
  const text = message();
  sent++;
  if (rnd() < 0.7) {
    window.dispatchEvent(new CustomEvent("zavri:call", {detail: id + "\n" + text}));
  } else {
    const body = rnd() < 0.05 ? pick([42, null, {cmd: "plugin:app|name"}, [text]]) : text;
    direct.postMessage(body).then((t) => got(id, t), () => got(id, '{"ok":false}'));
  }
}
const started = Date.now();
(function wait() {
  if (answered >= sent || Date.now() - started > 120000) {
    setTimeout(() => {  // late second answers would show up here
      window.removeEventListener("zavri:reply", onReply);
      done({sent, answered, twice, errors});
    }, 200);
  } else {
    setTimeout(wait, 20);
  }
})();
"""


def rss_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run(session, total: int, batch: int = 1000, seed: int = 1):
    """Sends `total` messages; answers the summed batch figures."""
    sums = {"sent": 0, "answered": 0, "twice": 0, "errors": 0}
    done = 0
    while done < total:
        n = min(batch, total - done)
        figures = session.execute_async(BATCH, seed + done, n)
        for k in sums:
            sums[k] += figures[k]
        done += n
    return sums
