"""The test build (deployment settings pointing at *.zavri.localhost) against the local HTTPS back-end
on 127.0.0.1:443: look-ups through the host, cookies kept across a restart, and the URL scope."""

import base64
import contextlib
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import urllib.request
from datetime import datetime, timezone
from pathlib import Path

import pytest

from harness import REPO, CommandError, Zavri, hand_selection_to_page, stop_process, wait_until

ENDPOINT = "https://fn.zavri.localhost/functions/v1/translate"
TRANSLATE_PATH = "/functions/v1/translate"
OCR_PATH = "/parse/image"
SERVERS = REPO / "tests" / "servers"
ANSWERS = {"Simplified Chinese": {"Good morning": "早上好", "Good evening": "晚上好"}}

# Runs one request through the host's HTTP service to its end: {status, body} or {error}.
PAGE_FETCH = """
const [method, url, done] = arguments;
const I = window.__ZAVRI_INTERNALS__;
(async () => {
  const rid = await I.invoke("plugin:http|fetch",
                             {clientConfig: {method, url, headers: [], data: null}});
  const head = await I.invoke("plugin:http|fetch_send", {rid});
  let body = "";
  for (;;) {
    const chunk = await I.invoke("plugin:http|fetch_read_body", {rid: head.rid});
    body += atob(chunk.data);
    if (chunk.done) break;
  }
  return {status: head.status, body};
})().then(done, e => done({error: String(e)}));
"""


def build_settings(binary: Path) -> dict[str, str]:
    """The deployment settings that the build directory of binary was configured with."""
    try:
        return json.loads((binary.parent / "private" / "deployment.env").read_text())
    except (OSError, ValueError):
        return {}


@pytest.fixture(scope="module")
def test_build():
    """The program built by scripts/build-e2e.sh and the access token it was built with."""
    binary = Path(os.environ.get("ZAVRI_E2E_BIN", REPO / "build-e2e" / "zavri")).resolve()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"test build missing: {binary} (scripts/build-e2e.sh builds it, "
                    "ZAVRI_E2E_BIN names another)")
    settings = build_settings(binary)
    if settings.get("TRANSLATE_ENDPOINT") != ENDPOINT or not settings.get("SUPABASE_ANON_KEY"):
        pytest.skip(f"{binary} is not built for the local test back-end "
                    f"(TRANSLATE_ENDPOINT={ENDPOINT} and a token; see scripts/build-e2e.sh)")
    return binary, settings["SUPABASE_ANON_KEY"]


class Backend:
    def __init__(self, proc: subprocess.Popen, ca: Path):
        self.proc, self.ca = proc, ca

    def log(self) -> list[dict]:
        ctx = ssl.create_default_context(cafile=str(self.ca))
        with urllib.request.urlopen("https://127.0.0.1/__log", context=ctx, timeout=10) as resp:
            return json.load(resp)

    def translate_requests(self) -> list[dict]:
        return [e for e in self.log() if e["path"] == TRANSLATE_PATH]


def _bind_or_skip(port: int) -> socket.socket:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError as e:
        s.close()
        pytest.skip(f"port {port} cannot be bound ({e}); the scope admits only the default ports, "
                    "so the test servers must listen on them (run as root)")
    return s


@pytest.fixture
def backend(tmp_path, request):
    """backend_server.py on 127.0.0.1:443 with a throwaway CA; a test marked silent_ocr gets an OCR
    service on the same port that takes every request and never answers."""
    _bind_or_skip(443).close()
    answers = tmp_path / "answers.json"
    answers.write_text(json.dumps(ANSWERS, ensure_ascii=False), encoding="utf-8")
    certs = tmp_path / "certs"
    extra = ["--silent", OCR_PATH] if request.node.get_closest_marker("silent_ocr") else []
    with serve_on_443("backend_server.py", certs, "--answers", str(answers), *extra) as proc:
        yield Backend(proc, certs / "ca.pem")


@contextlib.contextmanager
def serve_on_443(script: str, certs: Path, *args):
    """One of the HTTPS test servers on 127.0.0.1:443 with its throwaway CA in certs."""
    proc = subprocess.Popen([sys.executable, str(SERVERS / script), "--certs", str(certs),
                             "--port", "443", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        line = proc.stdout.readline() if ready else ""
        if line.strip() != "PORT 443":
            proc.kill()
            pytest.fail(f"{script} did not start: {line!r} {proc.stderr.read()}")
        yield proc
    finally:
        stop_process(proc)


@pytest.fixture
def start(test_build, backend, desktop):
    """Starts the test build, trusting the back-end's CA; every copy is stopped after the test."""
    binary, _ = test_build
    started = []

    def run() -> Zavri:
        app = Zavri(desktop, binary, {"CURL_CA_BUNDLE": str(backend.ca)})
        started.append(app)
        app.session.find(".hint")
        return app

    try:
        yield run
    finally:
        for app in started:
            app.stop()


def _utc_date() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%d")


def _look_up(session, text: str, translation: str):
    """Hands text to the page as a selection and waits for the look-up's translation."""
    hand_selection_to_page(session, text)

    def shown():
        found = session.find_all(".translation")
        return found and session.text(found[0]) == translation

    wait_until(shown, 20, what=f"translation {translation!r}")


def _header(entry: dict, name: str) -> list[str]:
    return [v for k, v in entry["headers"] if k == name]


def test_look_up_reaches_backend_with_exact_request_and_shows_translation(start, backend,
                                                                          test_build):
    _, token = test_build
    s = start().session
    before = _utc_date()
    _look_up(s, "Good morning", "早上好")
    after = _utc_date()

    assert [s.text(e) for e in s.find_all(".word .raw")] == ["Good", "morning"]
    assert s.find_all(".translation.err") == []

    [req] = backend.translate_requests()
    assert req["method"] == "POST"
    assert req["host"] == "fn.zavri.localhost"
    assert _header(req, "content-type") == ["application/json"]
    assert _header(req, "authorization") == ["Bearer " + token]
    assert _header(req, "apikey") == [token]
    body = base64.b64decode(req["body"])
    assert body in {('{"text":"Good morning","target":"Simplified Chinese","clientDate":"%s"}'
                     % day).encode() for day in (before, after)}


def test_cookie_comes_back_is_kept_privately_and_survives_restart(start, backend, desktop):
    app = start()
    s = app.session
    answer = s.execute_async(PAGE_FETCH, "GET", "https://fn.zavri.localhost/cookie/set?v=k7Qz91")
    assert answer == {"status": 200, "body": "set"}

    _look_up(s, "Good morning", "早上好")
    assert [_header(r, "cookie") for r in backend.translate_requests()] == [["zsession=k7Qz91"]]

    cookies = desktop.data_dir / ".cookies"
    assert cookies.stat().st_mode & 0o777 == 0o600
    rows = [line.split("\t") for line in cookies.read_text().splitlines() if line.count("\t") == 6]
    assert [row[5:] for row in rows] == [["zsession", "k7Qz91"]]

    app.stop()
    _look_up(start().session, "Good evening", "晚上好")
    assert [_header(r, "cookie") for r in backend.translate_requests()] == [["zsession=k7Qz91"]] * 2


OUTSIDE_SCOPE = ["https://evil.localhost/", "https://zavri.localhost/",
                 "http://fn.zavri.localhost/functions/v1/translate"]


def test_urls_outside_scope_are_refused_and_nothing_is_sent(start, backend):
    # Refused requests would land here: *.localhost is loopback, HTTPS on 443, plain HTTP on 80.
    plain = _bind_or_skip(80)
    plain.listen(8)
    plain.setblocking(False)
    try:
        s = start().session
        for url in OUTSIDE_SCOPE:
            with pytest.raises(CommandError) as refused:
                s.invoke("plugin:http|fetch", {"clientConfig": {
                    "method": "GET", "url": url, "headers": [], "data": None}})
            assert str(refused.value) == "url not allowed on the configured scope: " + url

        # A request inside the scope afterwards is the only one to arrive.
        inside = "https://fn.zavri.localhost/status/204"
        assert s.execute_async(PAGE_FETCH, "GET", inside) == {"status": 204, "body": ""}
        assert [(e["host"], e["path"]) for e in backend.log()] == [("fn.zavri.localhost",
                                                                   "/status/204")]
        with pytest.raises(BlockingIOError):
            plain.accept()
    finally:
        plain.close()


# Starts n image imports at once and leaves them running.
START_IMPORTS = """
const [path, n, done] = arguments;
const I = window.__ZAVRI_INTERNALS__;
for (let i = 0; i < n; i++) I.invoke("ocr_image", {path}).catch(() => {});
done(true);
"""


@pytest.mark.silent_ocr
def test_imports_waiting_on_a_silent_ocr_service_do_not_stop_translation(start, backend, test_build,
                                                                       tmp_path):
    binary, _ = test_build
    if build_settings(binary).get("OCR_ENDPOINT") != "https://ocr.zavri.localhost" + OCR_PATH:
        pytest.skip(f"{binary} is not built for the local OCR service (see scripts/build-e2e.sh)")
    image = tmp_path / "scan.png"
    image.write_bytes(b"\x89PNG\r\n\x1a\n")
    s = start().session
    # More imports than the asynchronous runtime has workers, all waiting on the service.
    assert s.execute_async(START_IMPORTS, str(image), 20) is True
    ocr_requests = lambda: sum(e["path"] == OCR_PATH for e in backend.log())  # noqa: E731
    wait_until(lambda: ocr_requests() >= 16, 20, what="16 OCR requests at the service")
    _look_up(s, "Good morning", "早上好")
    wait_until(lambda: ocr_requests() == 20, 20, what="all 20 OCR requests at the service")


def test_redirect_out_of_scope_is_refused_before_connecting(start, backend):
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(8)
    target.setblocking(False)
    try:
        outside = f"https://evil.localhost:{target.getsockname()[1]}/"
        s = start().session
        answer = s.execute_async(PAGE_FETCH, "GET", "https://fn.zavri.localhost/redirect?to=" + outside)
        assert answer == {"error": "url not allowed on the configured scope: " + outside}
        with pytest.raises(BlockingIOError):
            target.accept()
    finally:
        target.close()
