#!/usr/bin/env bash
# Test of scripts/run: what the set-up and the build print goes to standard
# error, so that standard output carries the program's own output alone
# (scripts/run completions bash > file). Runs a copy of scripts/run beside
# stand-ins of scripts/setup, scripts/build and the program that print on
# standard output, as the real ones do (setup's certificate line, ninja's
# progress).
set -uo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-run-test-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/scripts" "$WORK/build/bin"
cp "$REPO/scripts/run" "$WORK/scripts/run"
printf '#!/bin/sh\necho "setup: using the system certificate bundle"\n' >"$WORK/scripts/setup"
printf '#!/bin/sh\necho "[1/2] Building CXX object"\necho "[2/2] Linking CXX executable bin/tarnwick"\n' \
  >"$WORK/scripts/build"
printf '#!/bin/sh\necho "complete -F _tarnwick tarnwick # $*"\n' >"$WORK/build/bin/tarnwick"
chmod +x "$WORK/scripts/setup" "$WORK/scripts/build" "$WORK/build/bin/tarnwick"

out=$("$WORK/scripts/run" completions bash 2>"$WORK/err")
status=$?
failures=0
if [ "$status" != 0 ]; then
  echo "FAIL: scripts/run exited with $status"
  failures=$((failures + 1))
fi
want="complete -F _tarnwick tarnwick # completions bash"
if [ "$out" != "$want" ]; then
  echo "FAIL: standard output: want '$want', got '$out'"
  failures=$((failures + 1))
fi
for line in "setup: using the system certificate bundle" "[2/2] Linking CXX executable bin/tarnwick"; do
  if ! grep -qxF "$line" "$WORK/err"; then
    echo "FAIL: standard error lacks '$line'"
    failures=$((failures + 1))
  fi
done
if [ "$failures" != 0 ]; then exit 1; fi
echo "ok: scripts/run"
