#!/usr/bin/env bash
# atspi_names.sh HALVEX-USER HALVEX-DEVSERVER HALVEX-HOST HALVEX-CLI HALVEX-LOCALSIGN
# Starts the whole system as a user has it: a test PKI with its OCSP responder, a
# SoftHSM2 token, the development back end with an account whose first certificate is
# registered and has a linked host, and the application on the X display with the
# accessibility bus of the session (at-spi-bus-launcher). atspi_names.py then reads and
# presses its controls from that bus with pyatspi, signs up, resets the password, signs
# in, opens every view and dialog and signs out. A stand-in for the desktop's file opener
# notes the documents the application opens. Skipped (77) without a display, the launcher, pyatspi or the token tools.
set -euo pipefail

APP=$1 DEVSERVER=$2 HOST_BIN=$3 CLI_BIN=$4 LOCALSIGN=$5
HERE=$(cd "$(dirname "$0")" && pwd)
FIXTURES=$(cd "$HERE/../fixtures" && pwd)
LAUNCHER=""
for l in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$l" ] && LAUNCHER=$l && break
done
if [ -z "${DISPLAY:-}" ] || [ -z "$LAUNCHER" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] \
  || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null \
  || ! command -v softhsm2-util >/dev/null || ! command -v pkcs11-tool >/dev/null; then
  echo "SKIP: needs an X display, a session bus, at-spi-bus-launcher, python3-pyatspi, SoftHSM2 and OpenSC"
  exit 77
fi

# A home of its own: no other test's running instance, preferences or keyring entries.
WORK=$(mktemp -d -t halvex-atspi.XXXXXX)
chmod 700 "$WORK"
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

PIDS=()
cleanup() {
  local i
  for (( i=${#PIDS[@]}-1; i>=0; i-- )); do kill "${PIDS[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
json_get() { # json_get EXPR: a member of the JSON object on standard input
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {"d": d}))' "$1"
}

# ---- the test PKI, its web folder and OCSP responder
WWW_PORT=$(free_port)
OCSP_PORT=$(free_port)
"$FIXTURES/make-pki" "$WORK/pki" "http://127.0.0.1:$WWW_PORT" "http://127.0.0.1:$OCSP_PORT/ocsp" >/dev/null
python3 -m http.server "$WWW_PORT" --bind 127.0.0.1 -d "$WORK/pki/www" >"$WORK/pki-www.log" 2>&1 &
PIDS+=($!)
"$WORK/pki/run-ocsp" >"$WORK/ocsp.log" 2>&1 &
PIDS+=($!)

# ---- the token (throw-away PINs made for this run)
PIN=$(python3 -c 'import secrets; print("".join(secrets.choice("0123456789") for _ in range(6)))')
SO_PIN=$(python3 -c 'import secrets; print(secrets.token_hex(8))')
eval "$("$FIXTURES/make-token" --pki "$WORK/pki" "$WORK/token" "$PIN" "$SO_PIN")"
export SOFTHSM2_CONF HALVEX_TEST_PKCS11_MODULE
export HALVEX_LOCALSIGN="$LOCALSIGN"

# ---- the back end
exec {DS_OUT}< <(exec "$DEVSERVER" --port 0 --db "$WORK/devserver.sqlite" \
                   --trusted-root "$WORK/pki/root-ca.pem" --quiet-codes 2>"$WORK/devserver.log")
PIDS+=($!)
read -r -t 30 READY <&"$DS_OUT" || { echo "halvex-devserver did not start"; cat "$WORK/devserver.log"; exit 1; }
URL=$(sed -n 's/.* http_url=\([^ ]*\).*/\1/p' <<<"$READY")
PORT=${URL##*:}

api() { # api METHOD PATH [JSON]; with $SESSION when set
  local auth=()
  [ -n "${SESSION:-}" ] && auth=(-H "Authorization: Bearer $SESSION")
  if [ $# -ge 3 ]; then
    curl -sS -X "$1" "${auth[@]}" -H 'Content-Type: application/json' --data-binary @- "$URL$2" <<<"$3"
  else
    curl -sS -X "$1" "${auth[@]}" "$URL$2"
  fi
}

# ---- the account, its first certificate registered with a signature from the token,
# and a host linked to it (the token's second certificate stays unregistered)
EMAIL="reader@halvex.test"
PASSWORD=$(python3 -c 'import secrets; print("Read-" + secrets.token_urlsafe(9))')
body=$(python3 -c 'import json,sys; print(json.dumps({"name":"Screen Reader","email":sys.argv[1],"password":sys.argv[2],"appType":"user"}))' "$EMAIL" "$PASSWORD")
api POST /api/auth/signup "$body" | json_get 'd.get("ok")' | grep -q True
CODE=$(curl -sS "$URL/dev/codes?email=reader%40halvex.test&purpose=signup" | json_get 'd["code"]')
answer=$(api POST /api/auth/verify-otp "$(printf '{"email":"%s","otp":"%s","purpose":"signup"}' "$EMAIL" "$CODE")")
SESSION=$(json_get 'd["data"]["token"]' <<<"$answer")
USER_ID=$(json_get 'd["data"]["id"]' <<<"$answer")
CERT_PEM="$WORK/pki/leaf-rsa.pem"
THUMBPRINT=$(openssl x509 -in "$CERT_PEM" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
SERIAL=$(openssl x509 -in "$CERT_PEM" -noout -serial | sed 's/.*=//')
CERT_B64=$(openssl x509 -in "$CERT_PEM" -outform DER | base64 -w0)
STAMP=$(python3 -c 'import datetime; print(datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00","Z"))')
HASH=$(printf '%s' "$STAMP" | sha256sum | cut -d' ' -f1)
SIGNATURE=$(printf '%s\n' "$PIN" | "$CLI_BIN" token sign --thumbprint "$THUMBPRINT" --hash "$HASH" \
              --module "$HALVEX_TEST_PKCS11_MODULE" | tr -d '[:space:]')
body=$(python3 - "$USER_ID" "$CERT_B64" "$THUMBPRINT" "$SERIAL" "$STAMP" "$SIGNATURE" <<'PY'
import json, sys
uid, der, thumb, serial, stamp, sig = sys.argv[1:]
print(json.dumps({"userId": int(uid), "certDerBase64": der, "thumbprint": thumb, "serialNumber": serial,
                  "testTimestamp": stamp, "testSignature": sig, "tokenLabel": "Halvex Token 1",
                  "tokenModel": "SoftHSM v2", "tokenMfr": "SoftHSM project", "platform": "linux"}))
PY
)
CERT_ID=$(api POST /api/device/register-cert "$body" | json_get 'd["data"]["certificateId"]')
LINK=$(api POST /ws/cert-link/generate "$(printf '{"userId":%s,"certId":%s}' "$USER_ID" "$CERT_ID")" | json_get 'd["linkCode"]')
export HALVEX_HOST_CREDENTIALS="$WORK/host-credentials.json"
"$HOST_BIN" link "$LINK" --server "$URL" --machine front-pc --host-name "Front Desk" --host-user clerk >/dev/null
unset SESSION

# ---- the accessibility bus, unless the session has one already
if ! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true; then
  "$LAUNCHER" --launch-immediately >"$WORK/launcher.log" 2>&1 &
  PIDS+=($!)
fi

# ---- the application, with assets that name this back end; a new user's first start
mkdir -p "$WORK/assets"
ASSETS=$(dirname "$APP")/assets
for f in "$ASSETS"/*; do ln -sfn "$f" "$WORK/assets/"; done
rm -f "$WORK/assets/config.json"
printf '{\n  "server_url": "http://127.0.0.1:%s",\n  "ws_url": "ws://127.0.0.1:%s/ws",\n  "app_version": "1.0.2"\n}\n' \
  "$PORT" "$PORT" >"$WORK/assets/config.json"
export HALVEX_ASSETS="$WORK/assets" HALVEX_PREFERENCES_FILE="$WORK/preferences.ini" ProgramData="$WORK/programdata"
# A stand-in for the desktop's file opener (no viewer runs here): it notes what the
# application asked to open, for the test to compare with the document the host sent.
mkdir -p "$WORK/bin"
OPENED="$WORK/opened.txt"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$OPENED" >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
# The document a host sends with its request, to be viewed through the bus.
printf 'Purchase order 4711\nTwelve chairs, one table.\n' >"$WORK/order.txt"
# Qt's bridge to the accessibility bus, on the X platform (the offscreen one has none).
PATH="$WORK/bin:$PATH" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$APP" >"$WORK/app.log" 2>&1 &
APP_PID=$!
PIDS+=("$APP_PID")

status=0
HALVEX_A11Y_EMAIL="$EMAIL" HALVEX_A11Y_PASSWORD="$PASSWORD" HALVEX_A11Y_PIN="$PIN" HALVEX_HOST_BIN="$HOST_BIN" \
  HALVEX_A11Y_SERVER="$URL" HALVEX_A11Y_DOCUMENT="$WORK/order.txt" HALVEX_A11Y_OPENED="$OPENED" \
  timeout 400 /usr/bin/python3 "$HERE/atspi_names.py" "$APP_PID" || status=$?
if [ $status -ne 0 ]; then
  echo "--- application output"
  cat "$WORK/app.log" || true
fi
exit $status
