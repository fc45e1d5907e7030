#!/usr/bin/env bash
# Builds the program for the end-to-end tests into build-e2e/: its deployment settings point at the
# local HTTPS test servers (*.zavri.localhost) and carry a made-up access token and OCR key, never
# real ones. They are handed over in the environment, as a deployment would hand over real ones.
set -euo pipefail
cd "$(dirname "$0")/.."
export TRANSLATE_ENDPOINT=https://fn.zavri.localhost/functions/v1/translate
export SUPABASE_ANON_KEY="eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ6YXZyaS1lMmUiLCJyZWYiOiJsb2NhbHRlc3QiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjo0MTAyNDQ0ODAwfQ.bm90LWEtcmVhbC1zaWduYXR1cmUtZm9yLXRlc3RzLW9ubHk"
export OCR_ENDPOINT=https://ocr.zavri.localhost/parse/image
export OCR_API_KEY=K12345678901234
cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVRI_BUILD_TESTS=OFF >/dev/null
cmake --build build-e2e -j"$(nproc)" --target zavri
