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

# ---- A registry behind a proxy that re-signs TLS ----
# A registry on 127.0.0.1 whose certificate is signed by a root of its own
# (and sends that root in its chain, as such proxies do); "the system's
# bundle" is a file that holds the root. The installed Node.js does not
# trust it by itself; setup's npm ci must work with the bundle and, without
# it, name the certificate error.
tls=$WORK/tls
mkdir -p "$tls/pkg/package" "$tls/proj"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Test Proxy Root" \
  -keyout "$tls/root.key" -out "$tls/root.pem" >/dev/null 2>&1 &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/leaf.key" -out "$tls/leaf.csr" \
    >/dev/null 2>&1 &&
  printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext" &&
  openssl x509 -req -in "$tls/leaf.csr" -CA "$tls/root.pem" -CAkey "$tls/root.key" -CAcreateserial \
    -days 2 -extfile "$tls/ext" -out "$tls/leaf.pem" >/dev/null 2>&1 ||
  fail "making the test certificates failed"
cat "$tls/leaf.pem" "$tls/root.pem" >"$tls/chain.pem"
printf '{"name":"tinypkg","version":"1.0.0"}\n' >"$tls/pkg/package/package.json"
tar -czf "$tls/tinypkg-1.0.0.tgz" -C "$tls/pkg" package
"$install/bin/node" -e '
  const https = require("https"), fs = require("fs");
  const dir = process.argv[1];
  const server = https.createServer({key: fs.readFileSync(dir + "/leaf.key"), cert: fs.readFileSync(dir + "/chain.pem")},
    (req, res) => {
      if (req.url === "/tinypkg/-/tinypkg-1.0.0.tgz") res.end(fs.readFileSync(dir + "/tinypkg-1.0.0.tgz"));
      else { res.statusCode = 404; res.end("{}"); }
    });
  server.listen(0, "127.0.0.1", () => fs.writeFileSync(dir + "/port", String(server.address().port)));
' "$tls" &
registry_pid=$!
for _ in $(seq 100); do [ -s "$tls/port" ] && break; sleep 0.1; done
port=$(cat "$tls/port" 2>/dev/null)
integrity="sha512-$(openssl dgst -sha512 -binary "$tls/tinypkg-1.0.0.tgz" | base64 -w0)"
printf '{"name":"proj","version":"1.0.0","dependencies":{"tinypkg":"1.0.0"}}\n' >"$tls/proj/package.json"
cat >"$tls/proj/package-lock.json" <<EOF
{
  "name": "proj", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": {
    "": {"name": "proj", "version": "1.0.0", "dependencies": {"tinypkg": "1.0.0"}},
    "node_modules/tinypkg": {"version": "1.0.0", "resolved": "https://127.0.0.1:$port/tinypkg/-/tinypkg-1.0.0.tgz",
      "integrity": "$integrity"}
  }
}
EOF
# npm_ci_behind_proxy <bundles> [NODE_EXTRA_CA_CERTS]: setup's npm ci in the
# project with these system bundles, a cache of its own and no retries;
# prints what it said, its status and, last, "NODE_EXTRA_CA_CERTS=<value>".
npm_ci_behind_proxy() {
  rm -rf "$tls/proj/node_modules" "$tls/cache"
  (
    unset NODE_EXTRA_CA_CERTS
    [ -n "${2:-}" ] && export NODE_EXTRA_CA_CERTS=$2
    export PATH=$OLD_PATH TW_SYSTEM_CA_BUNDLES=$1 npm_config_cache=$tls/cache npm_config_fetch_retries=0 \
      npm_config_registry=https://127.0.0.1:$port/ npm_config_update_notifier=false
    . "$WORK/repo/scripts/lib/node.sh"
    tw_use_node
    cd "$tls/proj" && tw_npm_ci 2>&1
    echo "status=$?"
    echo "NODE_EXTRA_CA_CERTS=${NODE_EXTRA_CA_CERTS:-}"
  )
}
if [ -z "$port" ]; then
  fail "the test registry did not start"
else
  out=$(npm_ci_behind_proxy "$tls/none.pem")
  case "$out" in
    *"status=0"*) fail "npm ci succeeded although nothing trusts the proxy's root: $out" ;;
  esac
  case "$out" in
    *"certificate was not accepted (SELF_SIGNED_CERT_IN_CHAIN)"*"set NODE_EXTRA_CA_CERTS"*) ;;
    *) fail "a failed npm ci behind the proxy did not name the certificate error: $out" ;;
  esac
  out=$(npm_ci_behind_proxy "$tls/none.pem $tls/root.pem")
  case "$out" in
    *"status=0"*"NODE_EXTRA_CA_CERTS=$tls/root.pem") ;;
    *) fail "npm ci with the system's bundle holding the proxy's root: $out" ;;
  esac
  [ -f "$tls/proj/node_modules/tinypkg/package.json" ] || fail "npm ci with the system's bundle installed nothing"
  # A bundle the user names is kept.
  out=$(npm_ci_behind_proxy "$tls/root.pem" "$tls/none.pem")
  case "$out" in
    *"NODE_EXTRA_CA_CERTS=$tls/none.pem") ;;
    *) fail "the user's NODE_EXTRA_CA_CERTS was replaced: $out" ;;
  esac
fi
kill "$registry_pid" 2>/dev/null
wait "$registry_pid" 2>/dev/null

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
