#!/usr/bin/python3
"""Parallel connections against a distant site.

The Jira sandbox answers every request --delay-ms late (50 ms by default, a
site across a WAN or a loaded Jira). For each --connections value, staffsync
runs `process-users --create-all` over N hires (default 200) into an empty
directory, --reps times, the values interleaved so that every one sees the
same load on the machine. Prints the best and the median wall time of each,
the speed-up over one connection, and checks that every run left the same
directory in the sandbox and the same output.log (stamps masked) as the
first run with one connection.

    connections_bench.py --bin build/staffsync [--n 200] [--reps 3]
        [--connections 1,2,4,8] [--delay-ms 50] [--work-dir DIR] [--strict]

Each run works in a fresh folder under --work-dir (default: the system's
temporary folder), its state folder included: give a tmpfs (/dev/shm) to
take the state's synced saves out of the figures.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "tools", "jira-sandbox", "sandbox.py")
OFFICE = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"
GROUPS = ["office-north", "all-staff"]
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"
STAMP = re.compile(r"^(\[[^\]\n]*\]\[(?:Инфо|Ошибка)\])\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
# The goals: at least this many times faster than one connection.
GOALS = {4: 3.5, 8: 6.0}


class Site:
    def __init__(self, delay_ms):
        cmd = [sys.executable, SANDBOX, "--port", "0", "--groups", ",".join(GROUPS),
               "--delay-ms", str(delay_ms), "--exit-with-stdin"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTENING "):
            raise SystemExit(f"the sandbox did not start: {line!r}")
        self.url = line.split()[1]

    def call(self, method, path):
        req = urllib.request.Request(self.url + path, method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req) as answer:
            return json.loads(answer.read() or b"null")

    def reset(self):
        self.call("POST", "/_sandbox/reset")

    def directory(self):
        state = self.call("GET", "/_sandbox/state")
        users = {n: u["active"] for n, u in state["users"].items()}
        groups = {g: sorted(m) for g, m in state["groups"].items()}
        return users, groups, len(state["requests"]), state["connections"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def write_job(folder, url, n):
    rows = [HEADER] + [f"Ф{i};И;hire{i:04};hire{i:04}@example.test;{OFFICE};Работает;2020-01-10;"
                       for i in range(n)]
    with open(os.path.join(folder, "staff.csv"), "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    with open(os.path.join(folder, "staffsync.yaml"), "w", encoding="utf-8") as f:
        f.write(f'host: "{url}"\ntoken: "bench-token"\ndataFile: ./staff.csv\n'
                f'departmentsJira:\n  "{OFFICE}": "office-north"\n'
                "processUsers:\n  defaultGroups: all-staff\n")
    os.chmod(os.path.join(folder, "staffsync.yaml"), 0o600)


def one_run(binary, site, n, connections, work_dir):
    site.reset()
    folder = tempfile.mkdtemp(prefix="staffsync-connections-", dir=work_dir)
    try:
        write_job(folder, site.url, n)
        started = time.monotonic()
        proc = subprocess.run([binary, "process-users", "-c", "staffsync.yaml", "--create-all",
                               "--connections", str(connections)],
                              cwd=folder, stdin=subprocess.DEVNULL, capture_output=True)
        wall = time.monotonic() - started
        if proc.returncode != 0:
            raise SystemExit(f"--connections {connections}: exit status {proc.returncode}\n"
                             + proc.stderr.decode(errors="replace"))
        logs = [os.path.join(root, "output.log") for root, _, files in os.walk(os.path.join(folder, "logs"))
                if "output.log" in files]
        with open(logs[0], encoding="utf-8") as f:
            log = STAMP.sub(r"\1 ", f.read())
        users, groups, requests, opened = site.directory()
        return {"wall": wall, "log": log, "directory": (users, groups), "requests": requests,
                "connections": opened}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--connections", default="1,2,4,8")
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--work-dir", default=None)
    ap.add_argument("--strict", action="store_true", help="exit 1 when a goal is missed")
    args = ap.parse_args()
    binary = os.path.abspath(args.bin)
    values = [int(v) for v in args.connections.split(",")]
    if 1 not in values:
        values.insert(0, 1)

    site = Site(args.delay_ms)
    runs = {c: [] for c in values}
    try:
        for _ in range(args.reps):
            for c in values:
                runs[c].append(one_run(binary, site, args.n, c, args.work_dir))
    finally:
        site.stop()

    reference = runs[1][0]
    same = all(r["log"] == reference["log"] and r["directory"] == reference["directory"]
               for rs in runs.values() for r in rs)
    base = statistics.median(r["wall"] for r in runs[1])
    best_base = min(r["wall"] for r in runs[1])
    print(f"N = {args.n} hires (--create-all), site answers {args.delay_ms} ms late, {args.reps} runs each, "
          f"{os.cpu_count()} CPUs, working folder {args.work_dir or tempfile.gettempdir()}")
    print(f"{'connections':>11} {'best s':>8} {'median s':>9} {'speed-up':>9} {'best':>6} {'requests':>9} "
          f"{'TCP conns':>9}  goal")
    missed = []
    for c in values:
        walls = [r["wall"] for r in runs[c]]
        median = statistics.median(walls)
        speedup = base / median
        goal = GOALS.get(c)
        verdict = ""
        if goal:
            verdict = f">= {goal}x: {'met' if speedup >= goal else 'MISSED'}"
            if speedup < goal:
                missed.append(c)
        print(f"{c:>11} {min(walls):>8.2f} {median:>9.2f} {speedup:>8.2f}x {best_base / min(walls):>5.2f}x "
              f"{runs[c][0]['requests']:>9} {runs[c][0]['connections']:>9}  {verdict}")
    print(f"directory and log (stamps masked) identical in every run: {'yes' if same else 'NO'}")
    if not same:
        return 1
    return 1 if (args.strict and missed) else 0


if __name__ == "__main__":
    sys.exit(main())
