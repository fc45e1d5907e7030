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


def missing_key(key, command):
    return f"invalid args `{key}` for command `{command}`: command {command} missing required key {key}"


# Arguments that are not an object name no key: each call is answered as one without arguments.
NOT_AN_OBJECT = ["just a string", None, [1, 2], 42, True]
WITHOUT_ARGUMENTS = [
    ("read_text_file", missing_key("path", "read_text_file")),
    ("set_hotkey", missing_key("accelerator", "set_hotkey")),
    ("plugin:clipboard-manager|write_text", missing_key("text", "write_text")),
    ("plugin:app|name", None),  # needs no key: answers as usual
]


def test_arguments_that_are_not_an_object_are_decoded_as_no_arguments(zavri):
    s = zavri.session
    s.find(".hint")
    name = s.invoke("plugin:app|name")
    calls = [[cmd, args] for cmd, _ in WITHOUT_ARGUMENTS for args in NOT_AN_OBJECT]
    # Through the page's own channel, with the arguments just as given.
    answers = s.execute_async(
        "const [calls, done] = arguments;"
        "Promise.all(calls.map(([cmd, args]) => window.__ZAVRI_INTERNALS__.invoke(cmd, args).then("
        "  (v) => ({ok: true, value: v}), (e) => ({ok: false, error: String(e)})))).then(done);", calls)
    expected = [{"ok": False, "error": error} if error else {"ok": True, "value": name}
                for _, error in WITHOUT_ARGUMENTS for _ in NOT_AN_OBJECT]
    for call, answer, want in zip(calls, answers, expected):
        assert answer == want, call


# Posts each call straight to the command channel from the frame it runs in and collects the
# answers: what a page in a frame inside the program's page could do.
FRAME_CALLS = """async (calls) => {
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
  return results;
}"""
FOREIGN_FRAME = ("<!doctype html><script>(" + FRAME_CALLS + ")(JSON.parse(decodeURIComponent("
                 "location.hash.slice(1)))).then((r) => parent.postMessage(JSON.stringify(r), '*'));"
                 "</script>").encode()


@pytest.fixture
def foreign_site():
    """An http:// page on loopback, with an origin other than the program's; counts its requests."""
    import http.server
    import threading

    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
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
        yield f"http://127.0.0.1:{server.server_address[1]}/frame.html", requests
    finally:
        server.shutdown()


def hostile_calls(desktop):
    return [
        ["read_text_file", {"path": "/etc/hostname"}],
        ["set_hotkey", {"accelerator": "CmdOrCtrl+Shift+K"}],
        ["plugin:fs|write_file", {"path": str(desktop.home / "Downloads" / "x.txt"), "data": [65]}],
        ["plugin:window|hide", {}],
    ]


def test_a_subframe_is_refused_every_call(zavri, desktop):
    calls = hostile_calls(desktop)
    s = zavri.session
    s.find(".hint")
    results = s.execute_async(
        "const [calls, runner, done] = arguments;"
        "const f = document.createElement('iframe'); document.body.appendChild(f);"
        "f.contentWindow.eval('(' + runner + ')')(calls).then(done);", calls, FRAME_CALLS)
    assert [r["cmd"] for r in results] == [c[0] for c in calls]
    for r in results:
        assert r.get("reply") == {"ok": False, "error": f"Command {r['cmd']} not allowed by ACL"}, r
        assert not r["host"], r  # the top frame's own channel is out of the frame's reach
    assert not (desktop.home / "Downloads" / "x.txt").exists()
    assert desktop.is_viewable(zavri.window)
    # The program's own page still works.
    assert "not allowed" not in str(s.invoke("plugin:app|name"))


def test_a_frame_of_another_origin_never_loads(zavri, desktop, foreign_site):
    import json
    import time
    import urllib.parse

    url, requests = foreign_site
    s = zavri.session
    s.find(".hint")
    s.execute(
        "const [src] = arguments; window.__frameAnswers = [];"
        "window.addEventListener('message', (e) => window.__frameAnswers.push(e.data));"
        "const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);",
        url + "#" + urllib.parse.quote(json.dumps(hostile_calls(desktop))))
    time.sleep(2)
    assert requests == []
    assert s.execute("return window.__frameAnswers") == []
    assert not (desktop.home / "Downloads" / "x.txt").exists()
    assert desktop.is_viewable(zavri.window)


def test_malformed_and_hostile_messages_are_answered_and_the_program_lives(zavri, desktop):
    s = zavri.session
    s.find(".hint")
    deep = "[" * 80000 + "]" * 80000
    texts = [
        '{"cmd":"plugin:app|name","bytes":1}',
        '{"cmd":"plugin:app|name","bytes":null}',
        '{"cmd":"plugin:app|name","args":{"a":' + deep + '}}',
        '{"cmd":"plugin:event|emit","args":{"event":"e","payload":' + deep + '}}',
        '{"cmd":"plugin:http|fetch_read_body","args":{"rid":' + deep + '}}',
    ]
    answers = s.execute_async(
        "const [texts, done] = arguments;"
        "Promise.all(texts.map((t) => window.webkit.messageHandlers.zavri.postMessage(t)"
        "  .then((r) => JSON.parse(r), (e) => ({thrown: String(e)})))).then(done);", texts)
    for text, answer in zip(texts, answers):
        assert answer["ok"] is False and answer["error"].startswith("malformed command message"), text[:60]
    assert zavri.pid and desktop.is_viewable(zavri.window)
    assert s.invoke("plugin:app|name")


def test_random_and_hostile_messages_each_get_one_answer(zavri, desktop):
    import channel_fuzz

    s = zavri.session
    s.find(".hint")
    figures = channel_fuzz.run(s, 3000, batch=1000, seed=7)
    assert figures["sent"] == 3000
    assert figures["answered"] == 3000 and figures["twice"] == 0, figures
    assert desktop.is_viewable(zavri.window)
    assert s.invoke("plugin:app|name")
