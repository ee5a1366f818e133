#!/usr/bin/python3
"""The state's cost where it grows: the failure path and `staffsync status`.

Failure path: N working employees, no account yet, `--create-all`, and the
Jira sandbox answering 404 to every add to the default group, so that each
employee leaves one pending step. For each N the first run (which creates
the N accounts and records N failures) and a second run over that state (N
retries) are measured: CPU instructions per employee (valgrind's callgrind,
with --callgrind) or CPU time per employee (user + kernel), and the bytes
written into the state folder per employee (strace of every write).
Linear means the per-employee figures stay flat as N grows.

status: a state of S steps (in the snapshot, plus a journal of S/10 lines),
`staffsync status` timed, best and median.

    state_bench.py --bin build/staffsync [--n 250,1000,4000] [--callgrind] [--status-steps 100000]
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from request_counts import DEFAULT_GROUP, OFFICES, Site, row, write_day  # noqa: E402

OFFICE = next(iter(OFFICES))


def strace_bytes(trace):
    """Bytes written into files of the state folder, from `strace -y` output."""
    total = 0
    for line in open(trace, encoding="utf-8", errors="replace"):
        m = re.search(r"(?:write|pwrite64)\(\d+<[^>]*/state/[^>]*>.*\)\s+=\s+(\d+)$", line)
        if m:
            total += int(m.group(1))
    return total


def one_run(binary, folder, site, mode):
    """(exit status, figure): instructions (callgrind), CPU seconds (cpu) or
    state bytes (strace)."""
    site.call("DELETE", "/_sandbox/requests")
    command = [binary, "process-users", "-c", "staffsync.yaml", "--create-all"]
    out = os.path.join(folder, f"{mode}.out")
    if mode == "callgrind":
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command]
    elif mode == "strace":
        command = ["strace", "-f", "-qq", "-y", "-e", "trace=write,pwrite64", "-o", out, *command]
    started = time.monotonic()
    proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    _, err = proc.communicate(timeout=7200)
    wall = time.monotonic() - started
    if mode == "callgrind":
        m = re.search(rb"Collected : (\d+)", err)
        return proc.returncode, int(m.group(1)) if m else 0, wall
    if mode == "strace":
        return proc.returncode, strace_bytes(out), wall
    return proc.returncode, 0, wall


def cpu_run(binary, folder, site):
    """(exit status, CPU seconds user + kernel, wall seconds)."""
    site.call("DELETE", "/_sandbox/requests")
    started = time.monotonic()
    proc = subprocess.Popen([binary, "process-users", "-c", "staffsync.yaml", "--create-all"], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, time.monotonic() - started


def failure_path(binary, n, mode):
    """Figures of the first run and of the second over its state, per employee."""
    site = Site()
    folder = tempfile.mkdtemp(prefix=f"staffsync-state-bench-{n}-")
    try:
        site.call("POST", "/_sandbox/faults",
                  [{"method": "POST", "path": "^/rest/api/2/group/user$", "query": f"groupname={DEFAULT_GROUP}",
                    "status": 404}])
        rows = [row(f"u{i:06d}", OFFICE, "Работает", "2020-01-10") for i in range(n)]
        write_day(folder, site, rows, [])
        figures = []
        for _ in range(2):
            if mode == "cpu":
                code, figure, wall = cpu_run(binary, folder, site)
            else:
                code, figure, wall = one_run(binary, folder, site, mode)
            figures.append((code, figure / n, wall))
        journal = os.path.join(folder, "state", "state.journal")
        snapshot = os.path.join(folder, "state", "state.json")
        sizes = (os.path.getsize(snapshot), os.path.getsize(journal) if os.path.exists(journal) else 0)
        return figures, sizes
    finally:
        site.stop()
        shutil.rmtree(folder, ignore_errors=True)


def status_bench(binary, steps, reps):
    folder = tempfile.mkdtemp(prefix="staffsync-status-bench-")
    try:
        state = os.path.join(folder, "state")
        os.mkdir(state, 0o750)
        failure = {"at": "2025-06-15T09:00:00+00:00", "error": "Status code: 404", "unknownOutcome": False}
        document = {"format": "staffsync-state", "version": 2, "generation": 3, "lastCompletedDay": "2025-06-15",
                    "workingEmployees": steps, "lastRun": None, "lastSuccess": None,
                    "steps": [{"login": f"User{i:07d}", "step": "default-groups", "state": "pending", "attempts": 1,
                               "firstFailure": failure, "lastFailure": failure} for i in range(steps)]}
        with open(os.path.join(state, "state.json"), "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
        with open(os.path.join(state, "state.journal"), "w", encoding="utf-8") as f:
            for i in range(0, steps, 10):
                f.write(json.dumps({"generation": 3, "login": f"user{i:07d}", "step": "default-groups",
                                    "state": "pending", "attempts": 2, "firstFailure": failure,
                                    "lastFailure": failure}, separators=(",", ":")) + "\n")
        walls, cpus = [], []
        for _ in range(reps):
            started = time.monotonic()
            proc = subprocess.Popen([binary, "status", "--state-dir", state], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            walls.append(time.monotonic() - started)
            cpus.append(usage.ru_utime + usage.ru_stime)
            if os.waitstatus_to_exitcode(status) != 2:
                raise SystemExit(f"status exited {os.waitstatus_to_exitcode(status)}")
        return (min(walls), statistics.median(walls)), (min(cpus), statistics.median(cpus))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--n", default="250,1000,4000")
    parser.add_argument("--callgrind", action="store_true", help="count instructions (slow) instead of CPU time")
    parser.add_argument("--status-steps", type=int, default=100000)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--skip-failure-path", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")

    if not args.skip_failure_path:
        mode = "callgrind" if args.callgrind else "cpu"
        unit = "instructions" if args.callgrind else "CPU ms"
        scale = 1 if args.callgrind else 1000
        per = {}
        print(f"== failure path, --create-all, one pending step per employee: {unit} and state bytes per employee")
        print(f"{'N':>6} {'run':>7} {unit + '/employee':>22} {'state bytes/employee':>22} {'wall s':>8}")
        for n in [int(x) for x in args.n.split(",")]:
            figures, _ = failure_path(binary, n, mode)
            written, sizes = failure_path(binary, n, "strace")
            for run, ((code, figure, wall), (_, bytes_, _)) in enumerate(zip(figures, written)):
                name = "first" if run == 0 else "second"
                per.setdefault(name, []).append(figure)
                print(f"{n:>6} {name:>7} {figure * scale:>22,.1f} {bytes_:>22,.0f} {wall:>8.2f}  (exit {code})")
            print(f"{'':>6} left: state.json {sizes[0]:,} bytes, state.journal {sizes[1]:,} bytes")
        for name, values in per.items():
            if min(values) > 0:
                print(f"{name} run: largest / smallest per employee = {max(values) / min(values):.2f} (goal <= 1.5)")

    (best, median), (cpu_best, cpu_median) = status_bench(binary, args.status_steps, args.reps)
    print(f"== staffsync status over {args.status_steps:,} steps (+{args.status_steps // 10:,} journal lines): "
          f"wall best {best:.3f} s, median {median:.3f} s; CPU (user + kernel) best {cpu_best:.3f} s, "
          f"median {cpu_median:.3f} s (goal < 1 s)")


if __name__ == "__main__":
    main()
