"""The envelope format written a second time, independently, on PyNaCl.

Used by the interoperability test and to make the committed fixture and the
fuzzing seeds. Only PyNaCl's bindings to the primitives are used: X25519
(crypto_scalarmult), Ed25519 (crypto_sign) and XChaCha20-Poly1305.
"""

import base64
import binascii
import datetime
import json
import os

from nacl import bindings

MEMBERS = ["v", "sender", "senderId", "ts", "seq", "nonce", "ek", "payload", "payloadNonce", "sig"]


class EnvelopeError(Exception):
    pass


def timestamp(moment):
    """UTC ISO-8601 with milliseconds, microseconds when not zero, and "Z"."""
    moment = moment.astimezone(datetime.timezone.utc)
    precision = "milliseconds" if moment.microsecond % 1000 == 0 else "microseconds"
    return moment.replace(tzinfo=None).isoformat(timespec=precision) + "Z"


def signable(env):
    return (
        f"v={env['v']}&sender={env['sender']}&senderId={env['senderId']}&ts={env['ts']}"
        f"&seq={env['seq']}&nonce={env['nonce']}&ek={env['ek']}&payload={env['payload']}"
        f"&payloadNonce={env['payloadNonce']}"
    ).encode("utf-8")


def associated_data(sender_id, seq, nonce):
    return f"{sender_id}:{seq}:{nonce}".encode("utf-8")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text, member):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as error:
        raise EnvelopeError(f'Invalid Base64 in "{member}"') from error


def sign_public_key(seed):
    public, _ = bindings.crypto_sign_seed_keypair(seed)
    return public


def kex_public_key(private):
    return bindings.crypto_scalarmult_base(private)


def seal(plaintext, seq, sign_seed, peer_kex_public, now=None, sender="mobile", sender_id="mobile"):
    """Seals plaintext for the holder of peer_kex_public; returns the JSON text."""
    ephemeral = os.urandom(32)
    key = bindings.crypto_scalarmult(ephemeral, peer_kex_public)  # used as is
    nonce = os.urandom(32).hex()
    payload_nonce = os.urandom(24)
    sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
        plaintext, associated_data(sender_id, seq, nonce), payload_nonce, key)
    env = {
        "v": 2,
        "sender": sender,
        "senderId": sender_id,
        "ts": timestamp(now or datetime.datetime.now(datetime.timezone.utc)),
        "seq": seq,
        "nonce": nonce,
        "ek": b64(kex_public_key(ephemeral)),
        "payload": b64(sealed),
        "payloadNonce": b64(payload_nonce),
        "sig": "",
    }
    _, secret = bindings.crypto_sign_seed_keypair(sign_seed)
    env["sig"] = b64(bindings.crypto_sign(signable(env), secret)[: bindings.crypto_sign_BYTES])
    return json.dumps(env, separators=(",", ":"), ensure_ascii=False)


def open_envelope(text, kex_private, sender_sign_public):
    """Checks and opens an envelope; returns the plaintext or raises EnvelopeError."""
    env = json.loads(text)
    if not isinstance(env, dict):
        raise EnvelopeError("Envelope is not a JSON object")
    for name in MEMBERS:
        if name not in env:
            raise EnvelopeError(f'Missing member "{name}"')
        value = env[name]
        if name in ("v", "seq"):
            ok = isinstance(value, int) and not isinstance(value, bool)
        else:
            ok = isinstance(value, str)
        if not ok:
            raise EnvelopeError(f'Member "{name}" has the wrong type')
    if env["v"] != 2:
        raise EnvelopeError(f"Unsupported version {env['v']}")
    try:
        bindings.crypto_sign_open(unb64(env["sig"], "sig") + signable(env), sender_sign_public)
    except Exception as error:  # nacl.exceptions.BadSignatureError, ValueError
        raise EnvelopeError("Signature verification failed") from error
    key = bindings.crypto_scalarmult(kex_private, unb64(env["ek"], "ek"))
    payload = unb64(env["payload"], "payload")
    if len(payload) < 16:
        raise EnvelopeError("payload shorter than the tag")
    try:
        return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
            payload, associated_data(env["senderId"], env["seq"], env["nonce"]),
            unb64(env["payloadNonce"], "payloadNonce"), key)
    except Exception as error:  # nacl.exceptions.CryptoError
        raise EnvelopeError("Decryption failed") from error
