#!/bin/sh
# Installs the built program into a temporary prefix and runs it from there:
# it must find the bridge of that prefix (never the source tree's), and the
# installed examples must validate and run offline.
# $1: the build tree, $2: the source tree.
set -eu
BUILD=$1
SRC=$2
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
SHARE="$PREFIX/share/halvane-local"
for f in bin/halvane-local share/halvane-local/bridge/halvane-bridge.js share/halvane-local/bridge/package.json \
         share/halvane-local/bridge/package-lock.json share/halvane-local/node-runtime/package-lock.json \
         share/halvane-local/examples/paper-v4.json share/halvane-local/docs/README.md; do
  [ -f "$PREFIX/$f" ] || fail "$f is not installed"
done
[ ! -e "$SHARE/bridge/node_modules" ] || fail "the bridge's node_modules were installed"
[ ! -e "$SHARE/bridge/test" ] || fail "the bridge's tests were installed"
if grep -q "$SRC/bridge" "$PREFIX/bin/halvane-local"; then fail "the program holds the source tree's bridge path"; fi

BIN="$PREFIX/bin/halvane-local"
# HTTPS, ZIP, the keyring and digests are opened by the commands that use them, not at every start.
if readelf -d "$BIN" | grep NEEDED | grep -Eq "libcurl|libzip|libsecret|libglib|libcrypto|libssl"; then
  fail "the program links a library only some commands use: $(readelf -d "$BIN" | grep NEEDED)"
fi
# From a folder that is neither tree, so nothing can be found relative to the working directory.
cd "$PREFIX"
"$BIN" --version | grep -q . || fail "--version printed nothing"

# Without the library, the live connectors name this prefix's bridge and the command that installs it there.
out=$("$BIN" plugins --kind connector)
echo "$out" | grep -q "\"install_command\":\"npm ci --ignore-scripts --prefix $SHARE/bridge\"" ||
  fail "plugins does not name the installed bridge: $out"
if echo "$out" | grep -q "$SRC"; then fail "plugins names the source tree: $out"; fi

# With the library in place there (the source tree's, when setup installed it), they are installed.
if [ -d "$SRC/bridge/node_modules/ccxt" ]; then
  ln -s "$SRC/bridge/node_modules" "$SHARE/bridge/node_modules"
  PATH="$BUILD/node-runtime/node_modules/.bin:$PATH" "$BIN" plugins --kind connector |
    grep -q '"id":"halvane.connector.ccxt-okx"[^}]*"installed":true' || fail "the installed bridge with its library is not seen"
  rm "$SHARE/bridge/node_modules"
fi

for example in "$SHARE"/examples/paper-v4.json "$SHARE"/examples/managed-v3.json; do
  "$BIN" validate --config "$example" | grep -q '"valid":true' || fail "validate $example"
done
"$BIN" run --config "$SHARE/examples/paper-v4.json" --state-dir "$PREFIX/state" --once --offline >/dev/null ||
  fail "run --once --offline on the installed example"
echo "install test: $PREFIX ok"
