#!/usr/bin/env bash
# Configures throwaway build folders with deployment settings and checks that the secrets land in the
# private settings file only, and that an endpoint whose domain is a public suffix is refused.
# Usage: deployment_settings_test.sh <source dir>
set -uo pipefail
SRC=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
WORK=$(mktemp -d /tmp/zavri-settings-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

TOKEN="tok$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
KEY="K$(od -An -N7 -tu1 /dev/urandom | tr -dc 0-9 | head -c 14)"
configure() {  # <build dir> [cmake args...]
  local dir=$1
  shift
  cmake -S "$SRC" -B "$dir" -G Ninja -DZAVRI_BUILD_TESTS=OFF "$@" >"$dir.log" 2>&1
}
# Files under the build folder that another user could read: world-readable, in folders that are
# world-searchable all the way down.
readable_by_others() {
  find "$1" \( -type d ! -perm -o+x -prune \) -o \( -type f -perm -o+r -print \)
}

B=$WORK/build
OCR_API_KEY=$KEY configure "$B" -DTRANSLATE_ENDPOINT=https://fn.zavri.localhost/functions/v1/translate \
  -DSUPABASE_ANON_KEY="$TOKEN" || { cat "$B.log"; fail "configuring with settings failed"; }
leaks=$(readable_by_others "$B" | xargs -r grep -l -e "$TOKEN" -e "$KEY")
[ -z "$leaks" ] || fail "files readable by others hold a secret: $leaks"
grep -q -e "$TOKEN" -e "$KEY" "$B.log" && fail "configuring printed a secret"
grep -q "SUPABASE_ANON_KEY" "$B/CMakeCache.txt" && fail "the cache keeps SUPABASE_ANON_KEY"
settings=$B/private/deployment.env
[ "$(stat -c %a "$settings")" = 600 ] || fail "settings file mode is $(stat -c %a "$settings")"
[ "$(stat -c %a "$B/private")" = 700 ] || fail "private folder mode is $(stat -c %a "$B/private")"
grep -q "$TOKEN" "$settings" && grep -q "$KEY" "$settings" || fail "settings file lacks the secrets"

# A new configure run without settings keeps them; the generated build rules name only the file.
configure "$B" || fail "configuring again failed"
grep -q "$TOKEN" "$settings" || fail "configuring again lost the token"
grep -q -e "$TOKEN" -e "$KEY" "$B/build.ninja" && fail "build.ninja holds a secret"

# All four given as -D options: each is taken (and so not called unused), named in one status line,
# and kept out of the cache; an option given empty empties its setting.
D=$WORK/defined
configure "$D" -DTRANSLATE_ENDPOINT=https://fn.zavri.localhost/functions/v1/translate \
  -DSUPABASE_ANON_KEY="$TOKEN" -DOCR_ENDPOINT=https://ocr.zavri.localhost/parse/image -DOCR_API_KEY="$KEY" \
  || { cat "$D.log"; fail "configuring with -D settings failed"; }
grep -q "not used by the project" "$D.log" && fail "configuring called -D settings unused"
grep -q "Deployment settings taken.*: TRANSLATE_ENDPOINT, SUPABASE_ANON_KEY, OCR_ENDPOINT, OCR_API_KEY$" "$D.log" \
  || fail "no status line names the four settings taken"
grep -q -e "$TOKEN" -e "$KEY" -e "zavri.localhost" "$D/CMakeCache.txt" && fail "the cache keeps a -D setting's value"
grep -q -e "$TOKEN" -e "$KEY" "$D.log" && fail "configuring printed a -D setting's value"
grep -q "\"OCR_API_KEY\": \"$KEY\"" "$D/private/deployment.env" || fail "the -D key is not in the settings file"
configure "$D" -DOCR_API_KEY= || fail "configuring with an emptied setting failed"
grep -q '"OCR_API_KEY": ""' "$D/private/deployment.env" || fail "-DOCR_API_KEY= did not empty the key"
grep -q "$TOKEN" "$D/private/deployment.env" || fail "emptying one setting lost another"
grep -q "Deployment settings taken.*: OCR_API_KEY$" "$D.log" || fail "the status line does not name the emptied setting"

for endpoint in https://example.com/functions/v1/translate https://127.0.0.1/functions/v1/translate; do
  configure "$WORK/refused" -DTRANSLATE_ENDPOINT=$endpoint && fail "$endpoint was accepted"
  grep -q "TRANSLATE_ENDPOINT" "$WORK/refused.log" || fail "no clear message for $endpoint"
  rm -rf "$WORK/refused"
done

[ $failures -eq 0 ] && echo "deployment settings: all checks passed"
exit $((failures > 0))
