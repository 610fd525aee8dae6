#!/bin/sh
# Builds the Debian package from the build tree and checks what it holds and
# declares: the program under /usr, the bridge's sources without node_modules,
# the examples and documents; shared libraries required, Node.js and npm only
# recommended. $1: the build tree, $2: the version.
set -eu
BUILD=$1
VERSION=$2
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT" >/dev/null
DEB="$OUT/halvane-local_${VERSION}_$(dpkg --print-architecture).deb"
[ -f "$DEB" ] || fail "no $DEB"

files=$(dpkg-deb -c "$DEB" | awk '{print $NF}')
for f in ./usr/bin/halvane-local ./usr/share/halvane-local/bridge/halvane-bridge.js \
         ./usr/share/halvane-local/bridge/package.json ./usr/share/halvane-local/bridge/package-lock.json \
         ./usr/share/halvane-local/node-runtime/package.json ./usr/share/halvane-local/node-runtime/package-lock.json \
         ./usr/share/halvane-local/examples/paper-v4.json ./usr/share/halvane-local/docs/README.md; do
  echo "$files" | grep -qx "$f" || fail "$f is not in the package"
done
if echo "$files" | grep -q node_modules; then fail "the package holds node_modules"; fi
if echo "$files" | grep -q "/bridge/test"; then fail "the package holds the bridge's tests"; fi

[ "$(dpkg-deb -f "$DEB" Package)" = halvane-local ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "version"
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libcurl4 libssl3 libzip4 libsecret-1-0; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
if echo "$depends" | grep -Eq "nodejs|npm"; then fail "Node.js must be recommended, not required: $depends"; fi
recommends=$(dpkg-deb -f "$DEB" Recommends)
echo "$recommends" | grep -q nodejs && echo "$recommends" | grep -q npm || fail "Recommends: $recommends"
echo "package test: ok ($depends; recommends $recommends)"
