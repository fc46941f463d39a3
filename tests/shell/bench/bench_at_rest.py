#!/usr/bin/env python3
"""The real application at rest: what the signed-in halvex-user process costs while
nothing happens.

    tests/shell/bench/bench_at_rest.py [--build-dir build] [--user-bin PATH]
                                        [--seconds 60] [--label NAME] [--json OUT]

Runs scripts/demo (its own Xvfb with a notification area, a D-Bus session with an
unlocked keyring, halvex-devserver on a free port, a SoftHSM2 token reached through the
real helper, a demo account with its certificate registered and a host linked), lets it
sign in, then measures the application over --seconds each:

  a  window shown on the overview
  b  window shown on the activity tab
  c  window hidden to the tray (its close button)
  d  shown again on the overview after every view was opened once and closed

Then, in the same X and D-Bus session, two reference programs built beside the
application report their resident memory 20 s after their first frame: a bare Qt Widgets
window of the application's size (bench_bare_window) and the library floor
(bench_library_floor: the same window loading and using once each library the signed-in
application needs: fonts, tray, Svg, TLS, WebSockets, libcrypto, libsodium). What the
application holds above the floor is its own.

For each: CPU seconds per minute of the application and of its helper processes, wake-ups
per second of its main (event-loop) thread and of all its threads (times scheduled in,
from /proc/PID/task/TID/schedstat), helper processes started, and resident memory at the
end. --user-bin runs another build of the application in the same world (the one before a
change), so two runs give a before/after table.

--heaptrack OUT runs the application under heaptrack (writing OUT.zst), ends it at once
after the last stage (so everything it held then shows as not freed) and prints the
application's functions below which the most heap is held; its CPU figures are not
meaningful then.

Drives the window with xdotool at positions measured on the 1280x800 demo screen; the
screenshots of each stage are kept in the run's folder (printed at the end).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def proc_cpu(pid):
    """utime+stime+cutime+cstime of `pid` in seconds, or None when it is gone."""
    stat = read(f"/proc/{pid}/stat")
    if not stat:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / CLK_TCK


def children(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        text = read(f"/proc/{pid}/task/{tid}/children") or ""
        out += [int(c) for c in text.split()]
    return out


def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        c = todo.pop()
        out.append(c)
        todo += children(c)
    return out


def switches(pid):
    """Times scheduled in so far, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        text = read(f"/proc/{pid}/task/{tid}/schedstat")
        if text:
            out[int(tid)] = int(text.split()[2])
    return out


def rss_mb(pid):
    for line in (read(f"/proc/{pid}/status") or "").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class App:
    def __init__(self, pid, display, work):
        self.pid = pid
        self.env = dict(os.environ, DISPLAY=display)
        self.work = work

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, x, y, pause=1.5):
        self.xdo("mousemove", str(x), str(y), "click", "1")
        # Off the window, so that no hover effect is measured.
        self.xdo("mousemove", "1279", "0")
        time.sleep(pause)

    def key(self, *keys, pause=1.0):
        for k in keys:
            self.xdo("key", k)
        time.sleep(pause)

    def shot(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(self.work, name + ".png")],
                       env=self.env, check=False, stderr=subprocess.DEVNULL)

    def measure(self, seconds):
        """Samples the process for `seconds`: CPU, wake-ups, helpers."""
        helpers_seen = set(descendants(self.pid))

        def helper_cpu():
            return sum(c for c in (proc_cpu(p) for p in descendants(self.pid)) if c is not None)

        cpu0, helper0 = proc_cpu(self.pid), helper_cpu()
        own0 = self._own_cpu()
        # Threads come and go (pools): each one's count is followed while it lives.
        first = switches(self.pid)
        last = dict(first)
        started = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            now = set(descendants(self.pid))
            started += len(now - helpers_seen)
            helpers_seen |= now
            for tid, n in switches(self.pid).items():
                first.setdefault(tid, 0)
                last[tid] = n
            time.sleep(0.05)
        cpu1, helper1 = proc_cpu(self.pid), helper_cpu()
        own1 = self._own_cpu()
        for tid, n in switches(self.pid).items():
            first.setdefault(tid, 0)
            last[tid] = n
        per_min = 60.0 / seconds
        total = (cpu1 + helper1) - (cpu0 + helper0)
        own = own1 - own0
        return {
            "cpu_app": own * per_min,
            "cpu_helpers": (total - own) * per_min,
            "wake_main": (last[self.pid] - first[self.pid]) / seconds,
            "wake_all": sum(last[t] - first[t] for t in last) / seconds,
            "helper_starts": started,
            "rss_mb": rss_mb(self.pid),
        }

    def _own_cpu(self):
        stat = read(f"/proc/{self.pid}/stat")
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK


def process_env(pid):
    raw = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    return dict(kv.decode(errors="replace").split("=", 1) for kv in raw if b"=" in kv)


def reference_rss(path, env, seconds=20):
    """Resident memory (MB) of a reference program `seconds` after its first frame."""
    if not os.path.exists(path):
        return None
    try:
        out = subprocess.run([path, "rss", str(seconds)], env=env, capture_output=True, text=True,
                             timeout=seconds + 60).stdout
    except subprocess.TimeoutExpired:
        return None
    for line in out.splitlines():
        if line.startswith("rss-kb "):
            return int(line.split()[1]) / 1024
    return None


def wait_for_file(path, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.5)
    return False


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def print_holders(data, top=25):
    """The heap held when the application ended, by the application's functions that hold
    it (bytes allocated below them and not freed; a function counts once per stack)."""
    stacks = data + ".stacks"
    subprocess.run(["heaptrack_print", "-F", stacks, "--flamegraph-cost-type", "leaked", "--print-peaks=0",
                    "--print-allocators=0", "--print-temporary=0", data],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inclusive, total = {}, 0
    for line in open(stacks):
        frames, _, cost = line.rstrip("\n").rpartition(";")
        if not cost.strip().isdigit():
            continue
        n = int(cost)
        total += n
        seen = set()
        for frame in frames.split(";"):
            if frame.startswith("halvex::") and "lambda" not in frame:
                name = frame.split("(")[0].strip()
                if name not in seen:
                    seen.add(name)
                    inclusive[name] = inclusive.get(name, 0) + n
    print(f"heap held when ended: {total / 1024:.0f} KiB (heaptrack {data})")
    print(f"{'KiB':>8}  held below")
    for name, n in sorted(inclusive.items(), key=lambda kv: -kv[1])[:top]:
        print(f"{n / 1024:8.0f}  {name}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--user-bin", help="the halvex-user to measure (default: the build's)")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--label", default="")
    ap.add_argument("--json", help="also write the figures there")
    ap.add_argument("--heaptrack", metavar="OUT", help="run the application under heaptrack")
    ap.add_argument("--layout", default=os.path.join(os.path.dirname(__file__), "at_rest_layout.json"),
                    help="where the controls are on the demo screen")
    args = ap.parse_args()
    layout = json.load(open(args.layout))

    work = tempfile.mkdtemp(prefix="halvex-at-rest.")
    session = os.path.join(work, "session.env")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(BUILD_DIR=args.build_dir, HALVEX_DEMO_DIR=os.path.join(work, "demo"),
               HALVEX_DEMO_PORT=str(free_port()), HALVEX_DEMO_SESSION_FILE=session,
               HALVEX_DEMO_SCREEN="1280x800")
    user_bin = os.path.abspath(args.user_bin or os.path.join(args.build_dir, "bin", "halvex-user"))
    env["HALVEX_USER_BIN"] = user_bin
    if args.heaptrack:
        wrapper = os.path.join(work, "halvex-user-heaptrack")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec heaptrack -o "{os.path.abspath(args.heaptrack)}" "{user_bin}" "$@"\n')
        os.chmod(wrapper, 0o755)
        env["HALVEX_USER_BIN"] = wrapper
        env["HALVEX_DEMO_SETTLE"] = "10"
    demo_log = open(os.path.join(work, "demo.log"), "w")
    demo = subprocess.Popen([os.path.join(ROOT, "scripts", "demo")], env=env, stdout=demo_log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    rows = {}
    references = {}
    try:
        if not wait_for_file(session, demo, 600):
            sys.exit(f"the demo did not come up; see {work}/demo.log")
        values = dict(line.split("=", 1) for line in open(session).read().splitlines() if "=" in line)
        if values.get("SIGNED_IN") != "1":
            sys.exit(f"the demo did not sign in; see {work}/demo.log")
        pid = int(values["APP_PID"])
        if args.heaptrack:
            # The application runs under heaptrack's launcher.
            pid = next(p for p in descendants(pid) if os.path.realpath(f"/proc/{p}/exe") == user_bin)
        app = App(pid, values["DISPLAY"], work)
        settle = layout.get("settle_seconds", 5)

        def tab(name):
            app.click(*layout["tabs"][name])

        time.sleep(settle)
        app.key("Escape")  # the getting-started guide a first sign-in shows
        tab("overview")
        time.sleep(settle)
        app.shot("a-overview")
        rows["a overview shown"] = app.measure(args.seconds)

        tab("activity")
        time.sleep(settle)
        app.shot("b-activity")
        rows["b activity shown"] = app.measure(args.seconds)

        app.click(*layout["close"])
        time.sleep(settle)
        app.shot("c-tray")
        rows["c hidden to the tray"] = app.measure(args.seconds)

        # Back from the tray, then every view once.
        app.click(*layout["tray_icon"], pause=3)
        for step in layout["every_view"]:
            if step[0] == "tab":
                tab(step[1])
            elif step[0] == "click":
                app.click(step[1], step[2])
            elif step[0] == "key":
                app.key(step[1])
            elif step[0] == "shot":
                app.shot("d-" + step[1])
        tab("overview")
        time.sleep(settle)
        app.shot("d-overview")
        rows["d every view opened, overview"] = app.measure(args.seconds)
        if args.heaptrack:
            os.kill(app.pid, signal.SIGKILL)
            time.sleep(5)
        else:
            ref_env = process_env(app.pid)
            bench_dir = os.path.join(args.build_dir, "tests", "shell", "bench")
            for name, exe in (("bare Qt window", "bench_bare_window"), ("library floor", "bench_library_floor")):
                references[name] = reference_rss(os.path.join(bench_dir, exe), ref_env)
    finally:
        os.killpg(demo.pid, signal.SIGINT)
        try:
            demo.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)

    title = f"halvex-user at rest{(' (' + args.label + ')') if args.label else ''}, {args.seconds:g} s each"
    print(title)
    print(f"{'stage':34} {'app CPU s/min':>13} {'helpers CPU s/min':>17} {'wake-ups/s main':>15} "
          f"{'all threads':>11} {'helper starts':>13} {'RSS MB':>7}")
    for name, r in rows.items():
        print(f"{name:34} {r['cpu_app']:13.3f} {r['cpu_helpers']:17.3f} {r['wake_main']:15.1f} "
              f"{r['wake_all']:11.1f} {r['helper_starts']:13d} {r['rss_mb']:7.1f}")
    for name, mb in references.items():
        print(f"{name + ' (reference, same session)':34} {'':13} {'':17} {'':15} {'':11} {'':13} "
              + (f"{mb:7.1f}" if mb is not None else "    n/a"))
    print(f"screenshots and logs: {work}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"label": args.label, "seconds": args.seconds, "rows": rows, "references": references},
                      f, indent=1)
    if args.heaptrack:
        data = next((args.heaptrack + ext for ext in (".zst", ".gz", "") if os.path.exists(args.heaptrack + ext)), None)
        if data:
            print_holders(data)

if __name__ == "__main__":
    main()
