#!/usr/bin/env python3
"""Local HTTPS stand-in for the OCR web service.

  POST [/answer/<base64url JSON>]/parse/image
      records the multipart form and answers. Without /answer/... it answers the recognised text
      given by --text; with it, the JSON {"status": n, "content_type": "...", "body": "..."}.
  GET  /__last    the last form received: {"apikey", "content_type", "parts": [{"headers", "name",
                  "filename", "value"}]}
  GET  /__count   number of OCR requests received

Usage: ocr_server.py --certs DIR [--port N] [--text TEXT]
"""
import argparse
import base64
import json
import threading
from email import message_from_bytes
from email.policy import HTTP
from http.server import ThreadingHTTPServer

import testtls

STATE = {"last": None, "count": 0, "text": ""}
LOCK = threading.Lock()


def parse_form(content_type, body):
    msg = message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body,
                             policy=HTTP)
    parts = []
    for part in msg.iter_parts():
        disp = part.get("Content-Disposition", "")
        parts.append({"headers": [[k.lower(), str(v)] for k, v in part.items()],
                      "name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_param("filename", header="content-disposition"),
                      "disposition": str(disp).split(";")[0].strip(),
                      "value": part.get_payload(decode=True).decode("utf-8")})
    return parts


class Handler(testtls.QuietHandler):
    def _send(self, status, body, ctype="application/json"):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with LOCK:
            if self.path == "/__last":
                return self._send(200, json.dumps(STATE["last"]))
            if self.path == "/__count":
                return self._send(200, json.dumps(STATE["count"]))
        self._send(404, "{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        segments = self.path.split("/")
        answer = None
        if len(segments) == 5 and segments[1] == "answer" and self.path.endswith("/parse/image"):
            raw = segments[2] + "=" * (-len(segments[2]) % 4)
            answer = json.loads(base64.urlsafe_b64decode(raw))
        elif self.path != "/parse/image":
            return self._send(404, "{}")
        ctype = self.headers.get("Content-Type", "")
        record = {"apikey": self.headers.get("apikey"), "content_type": ctype, "parts": None}
        try:
            record["parts"] = parse_form(ctype, body)
        except Exception as e:  # reported through /__last
            record["error"] = str(e)
        with LOCK:
            STATE["last"] = record
            STATE["count"] += 1
        if answer is not None:
            return self._send(answer.get("status", 200), answer.get("body", ""),
                              answer.get("content_type", "application/json"))
        self._send(200, json.dumps({"ParsedResults": [{"ParsedText": STATE["text"]}],
                                    "IsErroredOnProcessing": False}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certs", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--text", default="")
    args = ap.parse_args()
    STATE["text"] = args.text
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    testtls.serve(server, args.certs)


if __name__ == "__main__":
    main()
