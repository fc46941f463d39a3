#!/usr/bin/env python3
"""Interoperability of halvex_crypto with the independent PyNaCl implementation.

  interop_pynacl.py run --tool PATH   envelopes sealed by the C++ tool open here, and
                                      envelopes sealed here open in the C++ tool (CTest)
  interop_pynacl.py make-fixture DIR  writes a fixed envelope and its keys (committed
                                      under fixtures/pynacl, opened by the C++ tests)
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pynacl_envelope as pe  # noqa: E402

failures = []
passes = 0


def check(name, condition, detail=""):
    global passes
    if condition:
        passes += 1
    else:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", file=sys.stderr)


def read_hex(path):
    with open(path, encoding="ascii") as f:
        return bytes.fromhex(f.read().strip())


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(tool):
    with tempfile.TemporaryDirectory(prefix="halvex-interop-") as tmp:
        path = lambda name: os.path.join(tmp, name)  # noqa: E731

        def call(*args):
            return subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)

        # The C++ side's keys come from the tool; the host's from PyNaCl.
        result = call("keygen", path("app"))
        check("keygen", result.returncode == 0, result.stderr)
        app_kex_public = read_hex(path("app.kex.pub.hex"))
        app_sign_public = read_hex(path("app.sign.pub.hex"))
        host_kex_private = os.urandom(32)
        host_sign_seed = os.urandom(32)
        with open(path("host.kex.pub.hex"), "w", encoding="ascii") as f:
            f.write(pe.kex_public_key(host_kex_private).hex())
        with open(path("host.sign.pub.hex"), "w", encoding="ascii") as f:
            f.write(pe.sign_public_key(host_sign_seed).hex())

        plaintexts = [b"", b"signature\x00\xff\x80", os.urandom(70000)]

        # (a) sealed by C++, opened by PyNaCl.
        for i, plaintext in enumerate(plaintexts):
            name = f"C++ seals {len(plaintext)} bytes"
            write(path("in.bin"), plaintext)
            seq = [1, 0, 123456789012][i]
            result = call("seal", "--seq", str(seq), "--sign-key", path("app.sign.key.hex"),
                          "--peer-key", path("host.kex.pub.hex"), "--in", path("in.bin"),
                          "--out", path("sealed.json"))
            check(name + ": sealed", result.returncode == 0, result.stderr)
            with open(path("sealed.json"), encoding="utf-8") as f:
                text = f.read()
            env = json.loads(text)
            check(name + ": member order", list(env) == pe.MEMBERS, list(env))
            check(name + ": compact", text == json.dumps(env, separators=(",", ":")), text[:80])
            check(name + ": integers", type(env["v"]) is int and env["seq"] == seq, text[:80])
            try:
                opened = pe.open_envelope(text, host_kex_private, app_sign_public)
                check(name + ": opens in PyNaCl", opened == plaintext, "plaintext differs")
            except pe.EnvelopeError as error:
                check(name + ": opens in PyNaCl", False, str(error))

        # (b) sealed by PyNaCl, opened by C++.
        micro = datetime.datetime(2025, 1, 31, 9, 15, 2, 123456, tzinfo=datetime.timezone.utc)
        for i, plaintext in enumerate(plaintexts):
            name = f"PyNaCl seals {len(plaintext)} bytes"
            text = pe.seal(plaintext, 40 + i, host_sign_seed, app_kex_public,
                           now=micro if i == 1 else None)
            write(path("sealed.json"), text.encode("utf-8"))
            result = call("open", "--key", path("app.kex.key.hex"), "--sender-key",
                          path("host.sign.pub.hex"), "--in", path("sealed.json"),
                          "--out", path("out.bin"))
            check(name + ": opens in C++", result.returncode == 0, result.stderr)
            if result.returncode == 0:
                with open(path("out.bin"), "rb") as f:
                    check(name + ": same plaintext", f.read() == plaintext)

        # (c) the C++ side refuses what PyNaCl changed or signed with another version.
        text = pe.seal(b"refuse me", 9, host_sign_seed, app_kex_public)
        env = json.loads(text)
        env["seq"] = 10
        altered = json.dumps(env, separators=(",", ":"))
        env["v"] = 3
        versioned = json.dumps(env, separators=(",", ":"))
        for name, body, message in [("altered seq", altered, "Signature verification failed"),
                                    ("version 3", versioned, "Unsupported version 3")]:
            write(path("bad.json"), body.encode("utf-8"))
            result = call("open", "--key", path("app.kex.key.hex"), "--sender-key",
                          path("host.sign.pub.hex"), "--in", path("bad.json"),
                          "--out", path("out.bin"))
            refused = result.returncode == 1 and result.stderr.strip() == message
            check("C++ refuses " + name, refused,
                  f"exit {result.returncode}: {result.stderr.strip()}")

    print(f"{passes} passed, {len(failures)} failed")
    return 1 if failures else 0


def make_fixture(directory):
    """A fixed envelope: deterministic keys, a micro-second timestamp, binary plaintext."""
    os.makedirs(directory, exist_ok=True)
    recipient_private = bytes(range(1, 33))
    sender_seed = bytes(range(101, 133))
    plaintext = "PyNaCl fixture \u2013 gr\u00fc\u00dfe\n".encode("utf-8") + bytes([0, 255, 128])
    moment = datetime.datetime(2025, 1, 31, 9, 15, 2, 123456, tzinfo=datetime.timezone.utc)
    text = pe.seal(plaintext, 42, sender_seed, pe.kex_public_key(recipient_private), now=moment)
    assert pe.open_envelope(text, recipient_private, pe.sign_public_key(sender_seed)) == plaintext
    files = {
        "envelope.json": text.encode("utf-8"),
        "recipient_kex_private_key.hex": recipient_private.hex().encode("ascii"),
        "sender_sign_public_key.hex": pe.sign_public_key(sender_seed).hex().encode("ascii"),
        "plaintext.bin": plaintext,
    }
    for name, data in files.items():
        write(os.path.join(directory, name), data)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("--tool", required=True)
    fixture_parser = commands.add_parser("make-fixture")
    fixture_parser.add_argument("directory")
    args = parser.parse_args()
    if args.command == "run":
        return run(args.tool)
    make_fixture(args.directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
