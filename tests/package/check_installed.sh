#!/usr/bin/env bash
# Installs the build tree into a throw-away prefix and checks the desktop files there:
# the desktop entry and the AppStream metainfo pass their checkers, the entry's program
# and icon are installed (the icon at every size, each PNG really that size), and the
# metainfo launches that entry.
#
#   check_installed.sh BUILD_DIR
set -euo pipefail

BUILD_DIR="$1"
STAGE="$(mktemp -d -t halvex-install-check.XXXXXX)"
trap 'rm -rf "$STAGE"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD_DIR" --prefix "$STAGE/usr" >/dev/null
SHARE="$STAGE/usr/share"
DESKTOP="$SHARE/applications/halvex-user.desktop"
METAINFO="$SHARE/metainfo/com.halvex.user.metainfo.xml"
[ -f "$DESKTOP" ] || fail "no desktop entry at ${DESKTOP#"$STAGE"}"
[ -f "$METAINFO" ] || fail "no metainfo at ${METAINFO#"$STAGE"}"

echo "== desktop-file-validate"
out="$(desktop-file-validate "$DESKTOP" 2>&1)" || fail "desktop-file-validate: $out"
# Hints are advice; errors and warnings fail.
if grep -Eq ': (error|warning):' <<<"$out"; then fail "desktop-file-validate: $out"; fi
[ -n "$out" ] && echo "$out"

echo "== appstreamcli validate"
appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli validate"
# The tree check also ties the metainfo's launchable to the installed desktop entry.
appstreamcli validate-tree --no-net "$STAGE" || fail "appstreamcli validate-tree"

key() { sed -n "s/^$1=//p" "$DESKTOP" | head -n1; }
exec_prog="$(key Exec | cut -d' ' -f1)"
[ -x "$STAGE/usr/bin/$exec_prog" ] || fail "Exec=$exec_prog is not an installed program"
[ "$(key StartupWMClass)" = "$exec_prog" ] || fail "StartupWMClass=$(key StartupWMClass), the windows' class is $exec_prog"
icon="$(key Icon)"
[ "$icon" = "halvex-user" ] || fail "Icon=$icon"
grep -q '<launchable type="desktop-id">halvex-user.desktop</launchable>' "$METAINFO" \
  || fail "the metainfo does not launch halvex-user.desktop"
grep -q '<release version="1.0.2"' "$METAINFO" || fail "no 1.0.2 release in the metainfo"

# Width and height from a PNG's header (bytes 16-23, big-endian).
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
for n in 16 22 24 32 48 64 128 256 512; do
  png="$SHARE/icons/hicolor/${n}x${n}/apps/$icon.png"
  [ -f "$png" ] || fail "no ${n}x${n} icon"
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "${n}x${n} icon is not a PNG"
  [ "$(png_size "$png")" = "${n}x${n}" ] || fail "${n}x${n} icon is $(png_size "$png")"
done
grep -q '<svg' "$SHARE/icons/hicolor/scalable/apps/$icon.svg" || fail "no scalable icon"
echo "PASS: desktop entry, metainfo and icons"
