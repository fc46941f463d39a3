#!/usr/bin/env bash
# halvex-cli against a SoftHSM2 token made by make-token, through the real helper:
# "token list" shows the token, "token sign" with the right PIN (on standard input)
# gives a signature openssl verifies against the certificate, a wrong PIN is reported
# as such, and "cert show" reads DER and PEM files. The PIN never shows up in output.
#
#   cli_token_e2e.sh HALVEX_CLI HALVEX_LOCALSIGN FIXTURES_DIR
set -euo pipefail

CLI=$1
HELPER=$2
FIXTURES=$3
PIN=7531

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

eval "$("$FIXTURES/make-token" "$work/token" "$PIN")"
export HALVEX_LOCALSIGN=$HELPER ProgramData=$work/programdata

# token list
"$CLI" token list --module "$HALVEX_TEST_PKCS11_MODULE" >"$work/list.out" 2>"$work/list.err" \
  || fail "token list: $(cat "$work/list.err")"
grep -q "Halvex Token 1" "$work/list.out" || fail "token list does not show the token"
for leaf in leaf-rsa leaf-ec; do
  tp=$(openssl x509 -in "$HALVEX_PKI_DIR/$leaf.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f)
  grep -q "thumbprint   $tp" "$work/list.out" || fail "token list does not show $leaf"
done
grep -q "Halvex Token 1" <("$CLI" token list 2>/dev/null) || fail "token list without a module"

# token sign, both key types, verified by openssl
printf 'the document' >"$work/doc"
openssl dgst -sha256 -binary "$work/doc" >"$work/digest"
for leaf in leaf-rsa leaf-ec; do
  tp=$(openssl x509 -in "$HALVEX_PKI_DIR/$leaf.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)
  printf '%s\n' "$PIN" | "$CLI" token sign --thumbprint "$tp" --sha256-of "$work/doc" \
    --out "$work/$leaf.sig" >"$work/sign.out" 2>"$work/sign.err" || fail "token sign $leaf: $(cat "$work/sign.err")"
  [ "$(od -An -tx1 -v "$work/$leaf.sig" | tr -d " \n")" = "$(tr -d '\n' <"$work/sign.out")" ] \
    || fail "printed and written signatures differ"
  openssl x509 -in "$HALVEX_PKI_DIR/$leaf.pem" -pubkey -noout >"$work/pub.pem"
  openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -sigfile "$work/$leaf.sig" -in "$work/digest" \
    -pkeyopt digest:sha256 >/dev/null || fail "openssl rejects the $leaf signature"
  ! grep -q "$PIN" "$work/sign.out" "$work/sign.err" || fail "the PIN appears in the output"
done

# wrong PIN
rc=0
printf '0000\n' | "$CLI" token sign --thumbprint "$tp" --hash "$(od -An -tx1 -v "$work/digest" | tr -d " \n")" \
  >"$work/wrong.out" 2>"$work/wrong.err" || rc=$?
[ "$rc" = 3 ] || fail "wrong PIN: exit code $rc"
grep -q "Wrong PIN" "$work/wrong.err" || fail "wrong PIN not reported: $(cat "$work/wrong.err")"
! grep -q "0000" "$work/wrong.out" "$work/wrong.err" || fail "the PIN appears in the output"

# cert show, DER and PEM
"$CLI" cert show "$HALVEX_PKI_DIR/leaf-rsa.der" >"$work/show.out"
grep -q "^format        DER" "$work/show.out" || fail "cert show: not read as DER"
grep -q "^subject CN    Halvex Test Signer RSA" "$work/show.out" || fail "cert show: subject"
grep -q "^serial        48A1C0DE000000000000000000001001" "$work/show.out" || fail "cert show: serial"
grep -q "^sign-capable  yes" "$work/show.out" || fail "cert show: leaf not sign-capable"
"$CLI" cert show "$HALVEX_PKI_DIR/root-ca.pem" >"$work/show.out"
grep -q "^format        PEM" "$work/show.out" || fail "cert show: not read as PEM"
grep -q "^CA            yes" "$work/show.out" || fail "cert show: root not a CA"
grep -q "^self-signed   yes" "$work/show.out" || fail "cert show: root not self-signed"
echo "ok"
