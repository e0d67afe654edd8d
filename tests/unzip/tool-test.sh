#!/bin/sh
# Checks the nubilon-unzip tool end to end: listing, testing and extracting the archives of make-archives.sh,
# the exit statuses and the message lines on stderr.
# Usage: tool-test.sh ARCHIVES FIXTURES TOOL [RUNNER]   (RUNNER: e.g. the Wine launcher for the win32 build)
set -u

archives=$(cd "$1" && pwd)
fixtures=$2
tool=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
runner=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run EXPECTED_STATUS ARGS...: runs the tool, keeping stdout and stderr in $work (Windows line ends dropped).
run() {
  expected=$1
  shift
  $runner "$tool" "$@" >"$work/out.raw" 2>"$work/err.raw" </dev/null
  status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
  [ "$status" -eq "$expected" ] || fail "nubilon-unzip $* gave $status, expected $expected; stderr: $(cat "$work/err")"
}

run 0 l "$archives/zip-deflate9.zip"
grep -q 'deflated' "$work/out" || fail "l names no method"
grep -q 'a\\b\\c\\deep file.txt' "$work/out" || fail "l lists no nested entry"
grep -q '^14 entries$' "$work/out" || fail "l counts $(tail -1 "$work/out")"

for archive in "$archives"/*.zip; do
  name=$(basename "$archive" .zip)
  run 0 t "$archive"
  grep -q ' 0 failed$' "$work/out" || fail "t $name: $(tail -1 "$work/out")"
  mkdir "$work/x-$name"
  run 0 x "$archive" "$work/x-$name"
  diff -r "$archives/oracle/$name" "$work/x-$name" >/dev/null || fail "x $name differs from the oracle"
  [ -s "$work/err" ] && fail "x $name printed: $(cat "$work/err")"
done

# DESTDIR defaults to the current folder.
mkdir "$work/here"
(cd "$work/here" && $runner "$tool" x "$archives/py-deflated.zip" >/dev/null 2>&1) || fail "x without DESTDIR"
diff -r "$archives/oracle/py-deflated" "$work/here" >/dev/null || fail "x without DESTDIR differs"

if [ -d "$fixtures" ]; then
  run 1 t "$fixtures/damaged-local-crc-libzip.zip"
  [ "$(cat "$work/err")" = "CRC-Error!" ] || fail "t damaged: stderr $(cat "$work/err")"
  mkdir "$work/m7"
  run 1 x "$fixtures/unsupported-method7-yauzl.zip" "$work/m7"
  [ "$(cat "$work/err")" = "Format tokenized not supported!" ] || fail "x method 7: stderr $(cat "$work/err")"
  [ -z "$(ls -A "$work/m7")" ] || fail "x method 7 left files"
fi

printf 'not an archive\n' >"$work/plain.txt"
run 2 t "$work/plain.txt"
run 2 x "$work/missing.zip"
run 2 l
run 2 q "$archives/zip-stored.zip"

[ "$failures" -eq 0 ] && echo "nubilon-unzip: all checks passed"
exit "$failures"
