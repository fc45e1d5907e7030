#!/bin/sh
# Host memory over look-ups whose 500 answers carry 5 MB bodies, with the page leaving them unread and
# with the page dropping them (bench/http_unread_bodies.cpp). Usage: bench/http_unread_bodies.sh [look-ups]
set -eu
DIR=$(dirname "$0")
for mode in unread cancel; do PROG=http_unread_bodies "$DIR/http_lookup.sh" "$mode" "${1:-50}"; done
