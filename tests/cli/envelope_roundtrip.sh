#!/usr/bin/env bash
# halvex-cli envelope: keys, seal, open, and refusals of tampered or misaddressed envelopes.
set -euo pipefail
CLI="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

"$CLI" envelope keygen --out alice.json --public-out alice.pub.json >/dev/null
"$CLI" envelope keygen --out bob.json --public-out bob.pub.json >/dev/null
"$CLI" envelope keygen --out eve.json >/dev/null
[ "$(stat -c %a alice.json)" = 600 ] || { echo "key file must be private"; exit 1; }
grep -q Sec alice.pub.json && { echo "public file carries a secret"; exit 1; }
"$CLI" envelope keygen --out alice.json 2>/dev/null && { echo "keygen overwrote a key file"; exit 1; }

head -c 4096 /dev/urandom > payload.bin
"$CLI" envelope seal --keys alice.json --to bob.pub.json --seq 7 --in payload.bin > env.json
"$CLI" envelope open --keys bob.json --from alice.pub.json --in env.json --out opened.bin
cmp payload.bin opened.bin

expect_refusal() { # expected-message command...
  local want="$1"; shift
  if out="$("$@" 2>&1 >/dev/null)"; then echo "accepted: $*"; exit 1; fi
  case "$out" in *"$want"*) ;; *) echo "wrong refusal for $*: $out"; exit 1;; esac
}
sed 's/"seq":7/"seq":8/' env.json > seq.json
expect_refusal "Signature verification failed" "$CLI" envelope open --keys bob.json --from alice.pub.json --in seq.json
sed 's/"v":2/"v":3/' env.json > v3.json
expect_refusal "Unsupported version 3" "$CLI" envelope open --keys bob.json --from alice.pub.json --in v3.json
expect_refusal "Signature verification failed" "$CLI" envelope open --keys bob.json --from eve.json --in env.json
expect_refusal "" "$CLI" envelope open --keys eve.json --from alice.pub.json --in env.json
expect_refusal "kexSec" "$CLI" envelope open --keys alice.pub.json --from alice.pub.json --in env.json
echo "envelope round trip ok"
