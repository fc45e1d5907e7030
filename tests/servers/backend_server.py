#!/usr/bin/env python3
"""Local HTTPS stand-in for the hosted back-end (translation function) plus a few endpoints for
testing the host's HTTP service.

  POST /functions/v1/translate   {"text","target","clientDate"} -> {"translation": ...}
  GET  /cookie/set?v=<value>     sets the cookie zsession=<value>
  *    /echo                     answers what it received (method, path, headers, cookie, body)
  GET  /chunks                   a chunked body sent in three parts
  GET  /status/<n>               answers status n
  *    /redirect?to=<url>[&status=<n>]  redirect (302 unless n is given) to <url>
  GET  /big?bytes=<n>[&status=<s>]  a body of n bytes (a repeating pattern), status s (200)
  GET  /__log                    every request received so far (method, host, path, headers with
                                 lower-case names, body in Base64)

Usage: backend_server.py --certs DIR [--port N] [--answers FILE] [--silent PATH]
--answers: JSON {"<target>": {"<text>": "<translation>"}}; texts not listed are answered with the
text itself for English targets and "中文：" + text for "Simplified Chinese".
--silent: requests for PATH are logged and never answered (the connection stays open).
"""
import argparse
import base64
import json
import threading
import time
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import testtls

LOG = []
LOG_LOCK = threading.Lock()
ANSWERS = {}
SILENT = set()


class Handler(testtls.QuietHandler):
    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, ctype="application/json", extra=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        url = urlsplit(self.path)
        body = self._body()
        if url.path != "/__log":
            with LOG_LOCK:
                LOG.append({"method": self.command, "host": self.headers.get("Host"),
                            "path": self.path,
                            "headers": [[k.lower(), v] for k, v in self.headers.items()],
                            "body": base64.b64encode(body).decode()})
        query = parse_qs(url.query)
        if url.path in SILENT:
            threading.Event().wait()
        if url.path == "/functions/v1/translate" and self.command == "POST":
            try:
                req = json.loads(body)
                text, target = req["text"], req["target"]
            except Exception:
                return self._send(400, json.dumps({"error": "bad request"}))
            answer = ANSWERS.get(target, {}).get(text)
            if answer is None:
                answer = "中文：" + text if target == "Simplified Chinese" else text
            return self._send(200, json.dumps({"translation": answer}, ensure_ascii=False))
        if url.path == "/cookie/set":
            value = query.get("v", ["one"])[0]
            return self._send(200, "set", "text/plain",
                              [("Set-Cookie", f"zsession={value}; Path=/; Max-Age=86400")])
        if url.path == "/echo":
            echo = {"method": self.command, "path": self.path,
                    "headers": [[k.lower(), v] for k, v in self.headers.items()],
                    "cookie": self.headers.get("Cookie"),
                    "body": base64.b64encode(body).decode()}
            return self._send(200, json.dumps(echo), extra=[("X-Echo", "yes")])
        if url.path == "/chunks":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"alpha,", b"beta,", b"gamma"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
            return
        if url.path.startswith("/status/"):
            code = int(url.path.split("/")[2])
            return self._send(code, f"status {code}", "text/plain")
        if url.path == "/redirect":
            code = int(query.get("status", ["302"])[0])
            return self._send(code, "", "text/plain", [("Location", query["to"][0])])
        if url.path == "/big":
            size = int(query["bytes"][0])
            self.send_response(int(query.get("status", ["200"])[0]))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            piece = bytes(range(256)) * 256
            try:
                while size > 0:
                    n = min(size, len(piece))
                    self.wfile.write(piece[:n])
                    size -= n
            except OSError:
                pass  # the client went away
            return
        if url.path == "/__log":
            with LOG_LOCK:
                return self._send(200, json.dumps(LOG))
        return self._send(404, json.dumps({"error": "not found"}))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certs", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--answers")
    ap.add_argument("--silent", action="append", default=[])
    args = ap.parse_args()
    if args.answers:
        with open(args.answers, encoding="utf-8") as f:
            ANSWERS.update(json.load(f))
    SILENT.update(args.silent)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    testtls.serve(server, args.certs)


if __name__ == "__main__":
    main()
