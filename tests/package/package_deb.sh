#!/usr/bin/env bash
# Builds the .deb from the build tree with cpack, checks its layout and control fields,
# installs it with dpkg, starts the installed /usr/bin/halvex-user --hidden in a
# throw-away home, ends it with SIGTERM, removes and purges the package and checks that
# none of its files are left. Needs root for dpkg (as root, or passwordless sudo);
# otherwise it is skipped (exit 77).
#
#   package_deb.sh BUILD_DIR SOURCE_DIR
#   HALVEX_PACKAGE_DEB=build-package/packages/halvex-user_….deb package_deb.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

BUILD_DIR="$(cd "$1" && pwd)"
SOURCE_DIR="$(cd "$2" && pwd)"
PKG=halvex-user

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

if [ "$(id -u)" -eq 0 ]; then
  AS_ROOT=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  AS_ROOT=(sudo -n)
else
  skip "installing a package needs root or passwordless sudo"
fi
for tool in cpack dpkg dpkg-deb dpkg-query readelf desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup-deps installs it)"
done

WORK="$(mktemp -d -t halvex-package-test.XXXXXX)"
APP_PID=""
INSTALLED=0

# dpkg with the database lock possibly held by an apt run elsewhere on the computer:
# wait for it rather than fail.
dpkg_root() {
  local out
  for _ in $(seq 150); do
    if out="$("${AS_ROOT[@]}" dpkg "$@" 2>&1)"; then
      printf '%s\n' "$out"
      return 0
    fi
    if ! grep -qi 'lock' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 2
  done
  printf '%s\n' "$out" >&2
  return 1
}
status_of() { dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null || true; }

cleanup() {
  local rc=$?
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  # Whatever failed, the computer is left without the package.
  if [ "$INSTALLED" = 1 ] && [ -n "$(status_of)" ] && ! grep -q 'not-installed' <<<"$(status_of)"; then
    echo "cleanup: purging $PKG" >&2
    dpkg_root -P "$PKG" >/dev/null || echo "cleanup: dpkg -P $PKG failed" >&2
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# ---- build ------------------------------------------------------------------------
# HALVEX_PACKAGE_DEB: check that package (e.g. the one scripts/package printed) instead.
if [ -n "${HALVEX_PACKAGE_DEB:-}" ]; then
  DEB="$(cd "$(dirname "$HALVEX_PACKAGE_DEB")" && pwd)/$(basename "$HALVEX_PACKAGE_DEB")"
  [ -f "$DEB" ] || fail "no package at $HALVEX_PACKAGE_DEB"
else
  echo "== cpack"
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 \
    || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
  debs=("$WORK"/out/*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made ${#debs[@]} packages"; fi
  DEB="${debs[0]}"
fi
echo "checking $(basename "$DEB")"

# ---- control fields ---------------------------------------------------------------
[ "$(dpkg-deb -f "$DEB" Package)" = "$PKG" ] || fail "package name $(dpkg-deb -f "$DEB" Package)"
VERSION="$(dpkg-deb -f "$DEB" Version)"
project_version="$(sed -n 's/^project(HalvexUser VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")"
[ "$VERSION" = "$project_version" ] || fail "version $VERSION, the project's is $project_version"
for field in Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$DEB" "$field")" ] || fail "no $field"
done
depends="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $depends"
# From dpkg-shlibdeps (the linked libraries), and the loaded-only proxy module.
for dep in libqt6core6 libqt6widgets6 libqt6network6 libqt6svg6 libssl3 libsodium23 libc6 p11-kit-modules; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
done

# ---- layout -----------------------------------------------------------------------
dpkg-deb --contents "$DEB" >"$WORK/contents.txt"
# Paths without the leading "." (the sixth column; no symbolic links in this package).
awk '{ p = $6; sub(/^\./, "", p); print p }' "$WORK/contents.txt" >"$WORK/paths.txt"
awk '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p }' "$WORK/contents.txt" >"$WORK/files.txt"
awk '$1 ~ /^d/ { p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); print p }' "$WORK/contents.txt" >"$WORK/dirs.txt"

required=(
  /usr/bin/halvex-user /usr/bin/halvex-localsign /usr/bin/halvex-cli
  /usr/share/halvex-user/config.json
  /usr/share/applications/halvex-user.desktop
  /usr/share/metainfo/com.halvex.user.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/halvex-user.svg
)
for n in 16 22 24 32 48 64 128 256 512; do
  required+=("/usr/share/icons/hicolor/${n}x${n}/apps/halvex-user.png")
done
# Every asset of the source tree, under the installed asset folder.
while IFS= read -r rel; do
  required+=("/usr/share/halvex-user/$rel")
done < <(cd "$SOURCE_DIR/assets" && find . -type f | sed 's|^\./||')
for path in "${required[@]}"; do
  grep -qxF "$path" "$WORK/files.txt" || fail "the package lacks $path"
done
# Only the user's programs: the development back end, the host simulator, tests,
# benchmarks and build tools stay out; nothing but the programs in bin and data in share.
[ "$(grep '^/usr/bin/' "$WORK/files.txt" | sort | tr '\n' ' ')" = \
  "/usr/bin/halvex-cli /usr/bin/halvex-localsign /usr/bin/halvex-user " ] \
  || fail "programs in the package: $(grep '^/usr/bin/' "$WORK/files.txt" | tr '\n' ' ')"
if grep -Ei 'devserver|halvex-host|hostsim|tst_|bench|render-icons|fixture|/include/|\.(a|h|cmake)$' "$WORK/files.txt"; then
  fail "development files in the package (above)"
fi
if grep -Ev '^/usr/bin/[^/]+$|^/usr/share/(halvex-user|applications|metainfo|icons/hicolor)/' "$WORK/files.txt"; then
  fail "files outside the package's places (above)"
fi

# The programs carry no run path into the build tree.
dpkg-deb -x "$DEB" "$WORK/root"
for prog in "$WORK"/root/usr/bin/*; do
  if readelf -d "$prog" | grep -E 'RPATH|RUNPATH'; then fail "$(basename "$prog") has a run path"; fi
done

# ---- install ----------------------------------------------------------------------
before="$(status_of)"
if grep -q 'install ok installed' <<<"$before"; then
  old="$(dpkg-query -W -f='${Version}' "$PKG")"
  # A copy someone installed to use is not this test's to replace.
  [ "$old" = "$VERSION" ] || skip "$PKG $old is installed on this computer"
  echo "note: $PKG $old was installed (left by an earlier run?); it is replaced and removed"
fi
# Which of the package's folders exist already (/usr/share/icons/hicolor/… may).
while IFS= read -r d; do
  [ -d "$d" ] && echo "$d"
done <"$WORK/dirs.txt" >"$WORK/dirs_before.txt" || true

echo "== dpkg -i"
INSTALLED=1
dpkg_root -i "$DEB" >/dev/null || fail "dpkg -i"
grep -q 'install ok installed' <<<"$(status_of)" || fail "not installed after dpkg -i: $(status_of)"
while IFS= read -r f; do
  [ -e "$f" ] || fail "$f missing after dpkg -i"
done <"$WORK/files.txt"
desktop-file-validate /usr/share/applications/halvex-user.desktop || fail "installed desktop entry"
appstreamcli validate --no-net /usr/share/metainfo/com.halvex.user.metainfo.xml || fail "installed metainfo"

# ---- run the installed program ----------------------------------------------------
APP_HOME="$WORK/home"
mkdir -p "$APP_HOME/.config" "$APP_HOME/.local/share" "$APP_HOME/.cache" "$WORK/programdata"
app_env=(env -u HALVEX_ASSETS -u HALVEX_LOCALSIGN -u HALVEX_PREFERENCES_FILE
  HOME="$APP_HOME" XDG_CONFIG_HOME="$APP_HOME/.config" XDG_DATA_HOME="$APP_HOME/.local/share"
  XDG_CACHE_HOME="$APP_HOME/.cache" ProgramData="$WORK/programdata")
if [ -z "${DISPLAY:-}" ]; then
  app_env+=(QT_QPA_PLATFORM=offscreen)
fi

echo "== /usr/bin/halvex-cli config show"
cli_out="$("${app_env[@]}" /usr/bin/halvex-cli config show)" || fail "halvex-cli config show"
echo "$cli_out"
grep -Eq '^assets +/usr/share/halvex-user$' <<<"$cli_out" || fail "the installed cli does not find the installed assets"

echo "== /usr/bin/halvex-user --hidden"
"${app_env[@]}" /usr/bin/halvex-user --hidden >"$WORK/app.out" 2>&1 &
APP_PID=$!
LOG="$APP_HOME/.local/share/Halvex/Halvex User/logs/halvex-user.log"
# Started when the token watch runs with the helper it found beside the program (the
# last step of the start); every step before it is in the log.
started=0
for _ in $(seq 240); do
  kill -0 "$APP_PID" 2>/dev/null || { cat "$WORK/app.out" >&2; fail "halvex-user ended while starting"; }
  if [ -f "$LOG" ] && grep -q '\[TokenService\]' "$LOG"; then started=1; break; fi
  sleep 0.5
done
[ "$started" = 1 ] || { cat "$WORK/app.out" >&2; fail "halvex-user did not reach the token watch in 120 s"; }
grep -qF '[main] assets from /usr/share/halvex-user' "$LOG" || { cat "$LOG" >&2; fail "the installed assets were not used"; }
if grep -q 'helper not found' "$LOG"; then cat "$LOG" >&2; fail "the installed helper was not found"; fi
sleep 2
kill -0 "$APP_PID" 2>/dev/null || { cat "$WORK/app.out" >&2; fail "halvex-user did not keep running"; }

# The start-at-login entry it wrote for itself names the installed program.
autostart="$APP_HOME/.config/autostart/halvex-user.desktop"
[ -f "$autostart" ] || fail "no start-at-login entry"
grep -qxF 'Exec="/usr/bin/halvex-user" --hidden' "$autostart" || { cat "$autostart" >&2; fail "start-at-login Exec"; }
desktop-file-validate "$autostart" || fail "start-at-login entry does not validate"

kill -TERM "$APP_PID"
ended=0
for _ in $(seq 60); do
  kill -0 "$APP_PID" 2>/dev/null || { ended=1; break; }
  sleep 0.5
done
[ "$ended" = 1 ] || fail "halvex-user still runs 30 s after SIGTERM"
app_rc=0
wait "$APP_PID" || app_rc=$?
APP_PID=""
[ "$app_rc" = 0 ] || { cat "$WORK/app.out" >&2; fail "halvex-user exited with $app_rc on SIGTERM"; }
echo "started, kept running, ended with 0 on SIGTERM"

# ---- remove -----------------------------------------------------------------------
echo "== dpkg -r, dpkg -P"
dpkg_root -r "$PKG" >/dev/null || fail "dpkg -r"
left=0
while IFS= read -r f; do
  if [ -e "$f" ]; then echo "left behind: $f" >&2; left=1; fi
done <"$WORK/files.txt"
while IFS= read -r d; do
  if [ -d "$d" ] && ! grep -qxF "$d" "$WORK/dirs_before.txt"; then echo "left behind: $d/" >&2; left=1; fi
done <"$WORK/dirs.txt"
[ "$left" = 0 ] || fail "dpkg -r left files behind"
dpkg_root -P "$PKG" >/dev/null || fail "dpkg -P"
st="$(status_of)"
[ -z "$st" ] || grep -q 'not-installed' <<<"$st" || fail "still known to dpkg after -P: $st"
INSTALLED=0
echo "PASS: built, laid out, installed, started, stopped and removed without a trace"
