#!/usr/bin/env bash
# Tests of the project's Node.js set-up (scripts/lib/node.sh): which
# versions the lock file accepts, and scripts/setup on a machine whose node
# is too old (a stub on PATH reporting v18.20.4, as Debian 12's does). The
# setup runs on a copy of the scripts and the web app's lock file, with a
# temporary HOME, and downloads the pinned Node.js from the npm registry
# (the npm cache of the user running the test is kept, so a second run reads
# it from there).
set -uo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-node-test-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # <what> <want> <got>
  if [ "$2" != "$3" ]; then fail "$1: want '$2', got '$3'"; fi
}

# ---- Which versions a lock file's ranges accept ----
# Each row: a range as a package states it, a semicolon, then versions it accepts (+) and
# rejects (-), worked out by hand from npm's range rules.
cases=(
  '^20.19.0 || >=22.12.0;+v20.19.0 +v20.99.1 +v22.12.0 +v26.0.0 -v20.18.3 -v21.7.3 -v22.11.0 -v18.20.4'
  '>= 12.0.0;+v12.0.0 +v22.1.0 -v11.9.9'
  '>=v12.22.7;+v12.22.7 -v12.22.6'
  '20 || >=22;+v20.0.0 +v20.9.9 +v22.0.0 -v21.0.0 -v19.9.9'
  '^0.2.3;+v0.2.3 +v0.2.9 -v0.3.0 -v0.2.2'
  '~14.17;+v14.17.0 +v14.17.9 -v14.18.0'
  '>14.16;+v14.17.0 -v14.16.9'
  '<=16;+v16.20.2 -v17.0.0'
  '14.0.0 - 16.1;+v14.0.0 +v16.1.9 -v16.2.0 -v13.9.9'
  '>=18 <21;+v20.9.0 -v21.0.0 -v17.9.0'
  '*;+v0.1.0 +v26.0.0'
)
for row in "${cases[@]}"; do
  range=${row%%;*}
  printf '{\n  "packages": {\n    "node_modules/p": {\n      "engines": {\n        "node": "%s"\n      }\n    }\n  }\n}\n' \
    "$range" >"$WORK/lock.json"
  for v in ${row#*;}; do
    perl "$REPO/scripts/lib/node-fits.pl" "${v:1}" "$WORK/lock.json" >/dev/null
    rc=$?
    want=0
    [ "${v:0:1}" = - ] && want=1
    expect_eq "range '$range', ${v:1}" "$want" "$rc"
  done
done
# An optional package (another platform's build) does not count; the
# message names the package that does.
cat >"$WORK/lock.json" <<'EOF'
{
  "packages": {
    "node_modules/wasm-only": {
      "optional": true,
      "engines": {
        "node": ">=30"
      }
    },
    "node_modules/@scope/needs-22": {
      "engines": {
        "node": ">=22.13"
      }
    }
  }
}
EOF
expect_eq "message for a missed range" "@scope/needs-22 needs Node.js >=22.13" \
  "$(perl "$REPO/scripts/lib/node-fits.pl" v22.12.0 "$WORK/lock.json")"
perl "$REPO/scripts/lib/node-fits.pl" v22.13.0 "$WORK/lock.json" || fail "an optional package's range counted"
perl "$REPO/scripts/lib/node-fits.pl" 22 "$WORK/lock.json" >/dev/null 2>&1
expect_eq "exit status for a version that is not X.Y.Z" 2 "$?"

# ---- scripts/setup with a node that is too old ----
real_node=$(command -v node) || {
  echo "FAIL: no node on PATH to stand behind the stub"
  exit 1
}
# The user's npm cache, so that the download is fetched once.
export npm_config_cache=${npm_config_cache:-$HOME/.npm}

# make_repo <dir>: the scripts and the web app's manifest and lock file, its
# packages marked as installed (setup then leaves web/node_modules alone).
make_repo() {
  mkdir -p "$1/web/node_modules"
  cp -a "$REPO/scripts" "$1/"
  cp -p "$REPO/web/package.json" "$REPO/web/package-lock.json" "$1/web/"
  touch "$1/web/node_modules/.package-lock.json"
}

# make_stub <dir> <version>: a `node` that reports the version and runs
# everything else with the real node, logging each such call.
make_stub() {
  mkdir -p "$1"
  cat >"$1/node" <<EOF
#!/bin/sh
case "\$1" in
  --version|-v) echo $2; exit 0 ;;
esac
echo "\$*" >>"$1/calls"
exec "$real_node" "\$@"
EOF
  chmod +x "$1/node"
  : >"$1/calls"
}

pinned=$(sed -n 's/^TW_NODE_VERSION=//p' "$REPO/scripts/lib/node.sh")
npm_pinned=$(sed -n 's/^TW_NPM_VERSION=//p' "$REPO/scripts/lib/node.sh")
make_repo "$WORK/repo"
make_stub "$WORK/old" v18.20.4
export HOME=$WORK/home
mkdir -p "$HOME"
unset TARNWICK_NODE_HOME XDG_CACHE_HOME
install=$HOME/.cache/tarnwick/node-$pinned
OLD_PATH=$WORK/old:$PATH

out=$(PATH=$OLD_PATH "$WORK/repo/scripts/setup" 2>&1)
expect_eq "setup with node v18.20.4: exit status (output: $out)" 0 "$?"
case "$out" in
  *"installing Node.js $pinned into $install"*) ;;
  *) fail "setup did not say that it installs Node.js $pinned: $out" ;;
esac
expect_eq "installed node" "v$pinned" "$("$install/bin/node" --version 2>&1)"
expect_eq "installed npm" "$npm_pinned" "$(PATH=$OLD_PATH "$install/bin/npm" --version 2>&1)"
ls -d "$HOME/.cache/tarnwick/"*partial* >/dev/null 2>&1 && fail "a partial install was left behind"

# Every script runs node through scripts/with-node (or the library it
# sources): with the stub first on PATH they get the installed one, and the
# stub is not called.
: >"$WORK/old/calls"
expect_eq "node under with-node" "v$pinned" "$(PATH=$OLD_PATH "$WORK/repo/scripts/with-node" node --version 2>&1)"
expect_eq "npm under with-node" "$install/bin/npm" \
  "$(PATH=$OLD_PATH "$WORK/repo/scripts/with-node" sh -c 'command -v npm' 2>&1)"
expect_eq "node -e under with-node" "v$pinned" \
  "$(PATH=$OLD_PATH "$WORK/repo/scripts/with-node" node -e 'console.log(process.version)' 2>&1)"
expect_eq "calls of the old node after setup" "" "$(cat "$WORK/old/calls")"

# A second setup finds the install and downloads nothing.
out=$(PATH=$OLD_PATH "$WORK/repo/scripts/setup" 2>&1)
expect_eq "second setup: exit status (output: $out)" 0 "$?"
case "$out" in *installing*) fail "second setup installed again: $out" ;; esac
expect_eq "calls of the old node in the second setup" "" "$(cat "$WORK/old/calls")"

# Without the install, with-node says what to run.
mv "$install" "$install.away"
out=$(PATH=$OLD_PATH "$WORK/repo/scripts/with-node" node --version 2>&1)
expect_eq "with-node without a fitting node: exit status" 1 "$?"
case "$out" in
  *"v18.20.4"*"run scripts/setup"*) ;;
  *) fail "with-node without a fitting node said: $out" ;;
esac
mv "$install.away" "$install"

# A download that does not match the recorded integrity is not installed.
make_repo "$WORK/tampered"
# (npm's record, as npm is fetched first and is the smaller download.)
sed -i 's/^TW_NPM_INTEGRITY=sha512-./&A/' "$WORK/tampered/scripts/lib/node.sh"
out=$(PATH=$OLD_PATH TARNWICK_NODE_HOME=$WORK/elsewhere/node "$WORK/tampered/scripts/setup" 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "setup with a wrong integrity succeeded: $out"
case "$out" in
  *"does not match its recorded integrity"*) ;;
  *) fail "setup with a wrong integrity said: $out" ;;
esac
[ -z "$(ls -A "$WORK/elsewhere" 2>/dev/null)" ] || fail "a rejected download left files: $(ls -A "$WORK/elsewhere")"

# A node that fits is used as it is: nothing is installed.
make_stub "$WORK/new" v24.1.0
rm -rf "$HOME/.cache"
out=$(PATH=$WORK/new:$PATH "$WORK/repo/scripts/setup" 2>&1)
expect_eq "setup with node v24.1.0: exit status (output: $out)" 0 "$?"
[ -e "$HOME/.cache/tarnwick" ] && fail "setup installed Node.js although v24.1.0 fits: $out"
expect_eq "with-node with a fitting node" "$WORK/new/node" \
  "$(PATH=$WORK/new:$PATH "$WORK/repo/scripts/with-node" sh -c 'command -v node' 2>&1)"

if [ "$failures" -ne 0 ]; then
  echo "node set-up tests: $failures failed"
  exit 1
fi
echo "node set-up tests: passed"
