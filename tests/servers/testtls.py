"""Throwaway test CA and server certificate for the local HTTPS test servers.

make_certs(folder) writes ca.pem (the CA to trust, e.g. through CURL_CA_BUNDLE), server.pem and
server.key (for *.zavri.localhost, zavri.localhost, ocr.localhost, localhost and 127.0.0.1).
"""
import os
import ssl
import subprocess
import sys
from http.server import BaseHTTPRequestHandler

NAMES = ["*.zavri.localhost", "zavri.localhost", "ocr.localhost", "localhost"]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    if all(os.path.exists(os.path.join(folder, f)) for f in ("ca.pem", "server.pem", "server.key")):
        return folder
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
             "-subj", "/CN=ZAVRI Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=zavri.localhost", cwd=folder)
    san = ",".join([f"DNS:{n}" for n in NAMES] + ["IP:127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "3", "-extfile", "server.ext",
             cwd=folder)
    return folder


class QuietHandler(BaseHTTPRequestHandler):
    """Base of the test servers' handlers: HTTP/1.1, no access log."""
    protocol_version = "HTTP/1.1"
    # Head and body leave in one write: separate small writes stall on delayed ACKs.
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


def server_context(folder):
    make_certs(folder)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return ctx


def serve(server, folder):
    """Wraps the server's socket in TLS, prints "PORT <n>" and serves until killed."""
    server.socket = server_context(folder).wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    print(make_certs(sys.argv[1] if len(sys.argv) > 1 else "."))
