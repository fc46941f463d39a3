#!/usr/bin/env python3
"""Writes the fuzzing seeds: envelopes sealed with PyNaCl for the keys of
tests/fixtures/pynacl (the keys the fuzz target uses).

  make_corpus.py [DIR]   (default: the corpus folder beside this script)
"""

import datetime
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pynacl_envelope as pe  # noqa: E402


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(directory, exist_ok=True)
    recipient_public = pe.kex_public_key(bytes(range(1, 33)))
    sender_seed = bytes(range(101, 133))
    moment = datetime.datetime(2025, 1, 31, 9, 15, 2, 123000, tzinfo=datetime.timezone.utc)
    seeds = {
        "empty_plaintext.json": pe.seal(b"", 1, sender_seed, recipient_public, now=moment),
        "short_text.json": pe.seal(b"signature", 2, sender_seed, recipient_public, now=moment),
        "binary_1k.json": pe.seal(bytes(range(256)) * 4, 3, sender_seed, recipient_public,
                                  now=moment),
        "unicode_sender.json": pe.seal("x".encode(), -7, sender_seed, recipient_public,
                                       now=moment, sender="h\u00f6st \u2013 \"one\""),
    }
    for name, text in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
