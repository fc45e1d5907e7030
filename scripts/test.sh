#!/usr/bin/env bash
# Set-up, build, and every test: host tests (ctest), page tests (vitest), end-to-end tests (pytest,
# the real program under Xvfb). build-e2e/ is the program built for the local HTTPS test back-end.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh || exit 1
scripts/build-e2e.sh || exit 1

status=0
echo "== host tests"
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
echo "== page tests"
npx vitest run || status=1
echo "== end-to-end tests"
ZAVRI_BIN="$PWD/build/zavri" ZAVRI_E2E_BIN="$PWD/build-e2e/zavri" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider || status=1
exit $status
