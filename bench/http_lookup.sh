#!/bin/sh
# Median round trip of a translation request through the host's HTTP service (fetch, fetch_send,
# fetch_read_body until done) against the local test back-end (tests/servers/backend_server.py) over
# HTTPS with a throwaway CA. Builds the host libraries in $BUILD (default: build) if needed.
# Usage: bench/http_lookup.sh [requests]
# With PROG=<name>, runs bench/<name>.cpp the same way instead, with the arguments given.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
PROG=${PROG:-http_lookup}
[ "$PROG" = http_lookup ] && set -- "${1:-50}"
WORK=$(mktemp -d /tmp/zavri-bench-http-XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

[ -f "$BUILD/build.ninja" ] || [ -f "$BUILD/Makefile" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target zavri_app zavri_context >/dev/null 2>&1
PKGS="gtk+-3.0 webkit2gtk-4.1 gio-2.0 gio-unix-2.0 libbrotlidec libbrotlienc libcurl x11 xtst"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -I"$ROOT/src" $(pkg-config --cflags $PKGS) "$ROOT/bench/$PROG.cpp" \
  -o "$WORK/$PROG" -Wl,--start-group "$BUILD/libzavri_app.a" "$BUILD/libzavri_context.a" \
  "$BUILD/libzavri_host.a" -Wl,--end-group $(pkg-config --libs $PKGS) -lpthread

/usr/bin/python3 "$ROOT/tests/servers/testtls.py" "$WORK/certs" >/dev/null
/usr/bin/python3 "$ROOT/tests/servers/backend_server.py" --certs "$WORK/certs" >"$WORK/port" &
SERVER_PID=$!
while ! grep -q PORT "$WORK/port" 2>/dev/null; do sleep 0.1; done
PORT=$(awk '/PORT/ {print $2}' "$WORK/port")

CURL_CA_BUNDLE="$WORK/certs/ca.pem" "$WORK/$PROG" "https://fn.zavri.localhost:$PORT" "$@"
