#!/usr/bin/env bash
# Builds the program for the end-to-end tests into build-e2e/: its deployment settings point at the
# local HTTPS test servers (*.zavri.localhost) and carry a made-up access token and OCR key, never
# real ones.
set -euo pipefail
cd "$(dirname "$0")/.."
TEST_TOKEN="eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ6YXZyaS1lMmUiLCJyZWYiOiJsb2NhbHRlc3QiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjo0MTAyNDQ0ODAwfQ.bm90LWEtcmVhbC1zaWduYXR1cmUtZm9yLXRlc3RzLW9ubHk"
cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVRI_BUILD_TESTS=OFF \
  -DTRANSLATE_ENDPOINT=https://fn.zavri.localhost/functions/v1/translate \
  -DSUPABASE_ANON_KEY="$TEST_TOKEN" \
  -DOCR_ENDPOINT=https://ocr.zavri.localhost/parse/image -DOCR_API_KEY=K12345678901234 >/dev/null
cmake --build build-e2e -j"$(nproc)" --target zavri
