#!/usr/bin/env python3
"""Times halvex-localsign against pkcs11-tool on the same SoftHSM2 token.

Each operation is one process start, as the application uses the helper:
  list_certs  helper {"cmd":"list_certs","module":M}
              vs pkcs11-tool --module M --token-label T --list-objects --type cert
  sign RSA    helper {"cmd":"sign",...} with a SHA-256 digest, RSA 2048 key
              vs pkcs11-tool --login --sign --mechanism RSA-PKCS over the DigestInfo
  sign EC     the same with the P-256 key and --mechanism ECDSA
              (--signature-format openssl, the DER form the helper answers)
Both sides run interleaved (alternating which goes first) after a warm-up; the
medians of wall time and of the process's CPU time are reported with the ratios
helper / pkcs11-tool. The goal (ratio <= 1.0) is on wall time with the SoftHSM2
module itself. A second table lists the same through p11-kit-proxy.so, the
helper's default module; there pkcs11-tool starts with an advantage, since it
is itself linked with libopensc (and GLib), which the proxy's OpenSC module
needs and the helper has to load.

usage: bench_localsign.py --helper PATH [--runs N] [--fixtures DIR]
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOFTHSM = os.environ.get("HALVEX_SOFTHSM2_MODULE", "/usr/lib/softhsm/libsofthsm2.so")
PROXY = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
TOKEN = "Halvex Token 1"
PIN = "24681357"
SHA256_DIGESTINFO = bytes.fromhex("3031300d060960864801650304020105000420")


def timed(argv, env, data=None):
    """Runs one process; returns (wall ms, CPU ms of the child, its stdout)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(argv, input=data, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"failed: {argv[0]} rc={proc.returncode}\n{proc.stdout[:400]!r}\n{proc.stderr[:400]!r}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed * 1000, cpu * 1000, proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--fixtures", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "..", "..", "..", "tests", "fixtures"))
    args = ap.parse_args()
    if args.runs < 20:
        raise SystemExit("--runs must be at least 20")

    tmp = tempfile.mkdtemp(prefix="halvex-localsign-bench-")
    try:
        pki = os.path.join(tmp, "pki")
        subprocess.run([os.path.join(args.fixtures, "make-pki"), pki], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(args.fixtures, "make-token"), "--pki", pki, os.path.join(tmp, "tok"), PIN],
                       check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, SOFTHSM2_CONF=os.path.join(tmp, "tok", "softhsm2.conf"))

        digest = hashlib.sha256(b"benchmark document").digest()
        with open(os.path.join(tmp, "digestinfo.bin"), "wb") as f:
            f.write(SHA256_DIGESTINFO + digest)
        with open(os.path.join(tmp, "digest.bin"), "wb") as f:
            f.write(digest)

        def thumb(leaf):
            with open(os.path.join(pki, leaf + ".der"), "rb") as f:
                return hashlib.sha1(f.read()).hexdigest()

        def ops(module):
            def helper_sign(leaf):
                return json.dumps({"cmd": "sign", "module": module, "thumbprint": thumb(leaf),
                                   "hash_hex": digest.hex(), "pin": PIN}).encode()

            tool = ["pkcs11-tool", "--module", module, "--token-label", TOKEN]
            sig = os.path.join(tmp, "sig.bin")
            return [
                ("list_certs",
                 ([args.helper], json.dumps({"cmd": "list_certs", "module": module}).encode()),
                 (tool + ["--list-objects", "--type", "cert"], None)),
                ("sign RSA-2048 SHA-256",
                 ([args.helper], helper_sign("leaf-rsa")),
                 (tool + ["--login", "--pin", PIN, "--sign", "--mechanism", "RSA-PKCS", "--id", "01",
                          "--input-file", os.path.join(tmp, "digestinfo.bin"), "--output-file", sig], None)),
                ("sign EC P-256 SHA-256",
                 ([args.helper], helper_sign("leaf-ec")),
                 (tool + ["--login", "--pin", PIN, "--sign", "--mechanism", "ECDSA", "--id", "02",
                          "--signature-format", "openssl",
                          "--input-file", os.path.join(tmp, "digest.bin"), "--output-file", sig], None)),
            ]

        tables = [("module " + SOFTHSM, SOFTHSM)]
        if os.path.exists(PROXY):
            tables.append(("module " + PROXY + " (the helper's default)", PROXY))

        print(f"halvex-localsign vs pkcs11-tool, {args.runs} runs each after 3 warm-up runs, interleaved;")
        print("medians per process start in ms: wall time (the goal) and CPU time (user+sys of the process)")
        worst = 0.0
        for title, module in tables:
            print(f"\n{title}")
            print(f"  {'operation':<24}{'helper wall':>12}{'tool wall':>11}{'ratio':>7}"
                  f"{'helper cpu':>12}{'tool cpu':>10}{'ratio':>7}")
            for name, (h_argv, h_in), (t_argv, t_in) in ops(module):
                _, _, out = timed(h_argv, env, h_in)
                answer = json.loads(out)
                if answer.get("ok") is not True or (name == "list_certs" and len(answer["certs"]) != 2):
                    raise SystemExit(f"helper answer for {name} is wrong: {answer}")
                for _ in range(2):
                    timed(h_argv, env, h_in)
                for _ in range(3):
                    timed(t_argv, env, t_in)
                h_runs, t_runs = [], []
                for i in range(args.runs):
                    # Alternate which side goes first so neither gains from the other.
                    if i % 2 == 0:
                        h_runs.append(timed(h_argv, env, h_in)[:2])
                        t_runs.append(timed(t_argv, env, t_in)[:2])
                    else:
                        t_runs.append(timed(t_argv, env, t_in)[:2])
                        h_runs.append(timed(h_argv, env, h_in)[:2])
                h_wall = statistics.median(r[0] for r in h_runs)
                t_wall = statistics.median(r[0] for r in t_runs)
                h_cpu = statistics.median(r[1] for r in h_runs)
                t_cpu = statistics.median(r[1] for r in t_runs)
                worst = max(worst, h_wall / t_wall) if module == SOFTHSM else worst
                print(f"  {name:<24}{h_wall:>12.2f}{t_wall:>11.2f}{h_wall / t_wall:>7.2f}"
                      f"{h_cpu:>12.2f}{t_cpu:>10.2f}{h_cpu / t_cpu:>7.2f}")
        print(f"\nworst wall-time ratio on the SoftHSM2 module {worst:.2f} (goal <= 1.00)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
