"""The permission check as the real page meets it: refused and unknown operations, and the program's
own commands, which the permission table does not govern."""

import pytest

from harness import CommandError

REFUSED = [
    ("plugin:fs|read_file", {"path": "/etc/hostname"},
     "Command plugin:fs|read_file not allowed by ACL"),
    ("plugin:global-shortcut|register", {"shortcuts": ["CmdOrCtrl+K"]},
     "Command plugin:global-shortcut|register not allowed by ACL"),
    ("plugin:nosuch|x", {}, "plugin nosuch not found"),
]


def test_page_calls_outside_the_table_fail_with_their_message(zavri):
    s = zavri.session
    s.find(".hint")
    for cmd, args, message in REFUSED:
        with pytest.raises(CommandError) as failed:
            s.invoke(cmd, args)
        assert str(failed.value) == message, cmd


def test_own_command_read_text_file_works_from_the_page(zavri, desktop):
    note = desktop.home / "note.txt"
    note.write_text("first line\nnaïve 你好\n", encoding="utf-8")
    s = zavri.session
    s.find(".hint")
    assert s.invoke("read_text_file", {"path": str(note)}) == "first line\nnaïve 你好\n"


# A page of another origin that a frame inside the program's page loads: it posts its calls straight
# to the command channel and reports each answer to the parent.
FOREIGN_FRAME = b"""<!doctype html><script>
const calls = JSON.parse(decodeURIComponent(location.hash.slice(1)));
(async () => {
  const results = [];
  for (const [cmd, args] of calls) {
    try {
      const h = window.webkit && window.webkit.messageHandlers;
      results.push({cmd, handlers: Object.keys(h || {}).filter((n) => h[n]),
                    host: !!(h && h.zavriHost),
                    reply: JSON.parse(await h.zavri.postMessage(JSON.stringify({cmd, args})))});
    } catch (e) {
      results.push({cmd, thrown: String(e)});
    }
  }
  parent.postMessage(JSON.stringify(results), "*");
})();
</script>"""


@pytest.fixture
def foreign_site():
    """An http:// page on loopback, with an origin other than the program's."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(FOREIGN_FRAME)))
            self.end_headers()
            self.wfile.write(FOREIGN_FRAME)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/frame.html"
    finally:
        server.shutdown()


def test_a_frame_of_another_origin_is_refused_every_call(zavri, desktop, foreign_site):
    import json
    import urllib.parse

    downloads = desktop.home / "Downloads"
    calls = [
        ["read_text_file", {"path": "/etc/hostname"}],
        ["set_hotkey", {"accelerator": "CmdOrCtrl+Shift+K"}],
        ["plugin:fs|write_file", {"path": str(downloads / "x.txt"), "data": [65]}],
        ["plugin:window|hide", {}],
    ]
    s = zavri.session
    s.find(".hint")
    results = s.execute_async(
        "const [src, done] = arguments;"
        "window.addEventListener('message', (e) => done(e.data));"
        "const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);",
        foreign_site + "#" + urllib.parse.quote(json.dumps(calls)))
    results = json.loads(results)
    assert [r["cmd"] for r in results] == [c[0] for c in calls]
    for r in results:
        assert r.get("reply") == {"ok": False, "error": f"Command {r['cmd']} not allowed by ACL"}, r
        assert not r["host"], r  # the top frame's own channel is out of the frame's reach
    assert not (downloads / "x.txt").exists()
    assert desktop.is_viewable(zavri.window)
    # The program's own page still works.
    assert "not allowed" not in str(s.invoke("plugin:app|name"))
