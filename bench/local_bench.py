#!/usr/bin/python3
"""The measurements of a run that need no network, next to their floors:

  reader     staffsync's staff file reader (`csv_bench --read FILE`: one
             CSVToMap over the 1-million-row file) against `wc -l` on the
             same file (one pass over the bytes: the floor) and Python's
             `list(csv.DictReader)` on it (keeping every row, as CSVToMap
             does);
  dry run    peak resident memory of `staffsync process-users --dry-run` over
             that file, against the file's size;
  start      `staffsync version`, `--help` and a usage error against
             /usr/bin/true;
  run log    the cost of the seven run-log lines of one created employee
             (log_bench), each opening and closing output.log.

Every time is the user plus system CPU time of the whole child process
(os.wait4), so that page faults and copies in the kernel count; the sides of
a comparison run interleaved, and the best and the median of the runs are
shown.

    local_bench.py --bin build/staffsync --csv-bench build/bench/csv_bench
        --log-bench build/bench/log_bench --staff FILE [--reps 7] [--json out]

FILE is the generated 1-million-row file (gen_staff.py), with FILE.departments
next to it. Prints one line per figure with its target; network_bench.py
folds the JSON into its table of targets.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"

DICTREADER = r"""
import csv, sys
with open(sys.argv[1], encoding="utf-8-sig", newline="") as f:
    rows = list(csv.DictReader(f, delimiter=";"))
print(len(rows))
"""

# The targets the figures are held to.
READER_MIN_BYTES_PER_S = 1e9
READER_MAX_OVER_FLOOR = 4.0
READER_MIN_OVER_PYTHON = 30.0
DRY_RUN_MAX_RATIO = 1.5
START_MAX_OVER_TRUE = 2.0


def google_benchmark(binary, pattern, env=None, reps=3, pick=statistics.median):
    """Real time (seconds; median of the repetitions unless `pick` says
    otherwise) and counters of one Google Benchmark."""
    out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          f"--benchmark_repetitions={reps}"],
                         check=True, capture_output=True, text=True, env=env).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = [b["real_time"] * scale[b["time_unit"]] for b in runs]
    return pick(times), runs[0]


def measure(args, cwd=None, env=None, ok=(0,)):
    """One run of `args`: user + system CPU seconds, wall seconds and peak
    resident bytes of the child, its output discarded."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(args, cwd=cwd, env=env, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in ok:
        raise RuntimeError(f"{' '.join(args)} exited with {code}")
    return {"cpu": usage.ru_utime + usage.ru_stime, "wall": wall,
            "peak": usage.ru_maxrss * 1024}


def interleaved(sides, reps):
    """Runs every side once per round, `reps` rounds (a side may ask for
    fewer); returns the runs of each side."""
    runs = {name: [] for name in sides}
    for rep in range(reps):
        for name, (run, side_reps) in sides.items():
            if rep < side_reps:
                runs[name].append(run())
    return runs


def summary(runs, key="cpu"):
    values = [r[key] for r in runs]
    return {"best": min(values), "median": statistics.median(values), "runs": len(values)}


def reader(csv_bench, staff, reps, python_reps):
    size = os.path.getsize(staff)
    env = dict(os.environ, STAFFSYNC_BENCH_DATA=os.path.dirname(os.path.abspath(staff)))
    runs = interleaved({
        "wc": (lambda: measure(["wc", "-l", staff]), reps),
        "staffsync": (lambda: measure([csv_bench, "--read", staff], env=env), reps),
        "python": (lambda: measure([PYTHON, "-c", DICTREADER, staff]), python_reps),
    }, reps)
    out = {"file_bytes": size}
    for name, side in runs.items():
        out[name] = summary(side)
        out[name]["bytes_per_s"] = size / out[name]["best"]
    out["peak_bytes"] = summary(runs["staffsync"], "peak")["median"]
    out["over_floor"] = out["staffsync"]["best"] / out["wc"]["best"]
    out["python_over"] = out["python"]["best"] / out["staffsync"]["best"]
    return out


def dry_run(staffsync, staff, reps):
    args = [staffsync, "process-users", "--dry-run", "-f", staff, "--token", "x", "--max-deactivations=0"]
    mapping = staff + ".departments"
    if os.path.exists(mapping):
        with open(mapping, encoding="utf-8") as f:
            args += ["--departments-jira", f.read().strip()]
    runs = []
    for _ in range(reps):
        cwd = tempfile.mkdtemp(prefix="dry-run-")  # the run log lands here
        try:
            # The generated company has unmapped offices: a run over it ends
            # with status 2, its error list not empty.
            runs.append(measure(args, cwd=cwd, ok=(0, 2)))
        finally:
            shutil.rmtree(cwd, ignore_errors=True)
    size = os.path.getsize(staff)
    peak = summary(runs, "peak")
    return {"file_bytes": size, "peak_bytes": peak["median"], "ratio": peak["median"] / size,
            "cpu": summary(runs), "wall_s": summary(runs, "wall")["median"]}


def start(staffsync, reps):
    cwd = tempfile.mkdtemp(prefix="start-")  # in case a command writes a run log
    try:
        runs = interleaved({
            "true": (lambda: measure(["/usr/bin/true"], cwd=cwd), reps),
            "version": (lambda: measure([staffsync, "version"], cwd=cwd), reps),
            "help": (lambda: measure([staffsync, "--help"], cwd=cwd), reps),
            "usage error": (lambda: measure([staffsync, "--no-such-option"], cwd=cwd,
                                            ok=(0, 1, 2)), reps),
        }, reps)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    out = {}
    for name, side in runs.items():
        out[name] = {"cpu": summary(side), "wall": summary(side, "wall")}
    for name in ("version", "help", "usage error"):
        out[name]["over_true"] = out[name]["cpu"]["best"] / out["true"]["cpu"]["best"]
        out[name]["wall_over_true"] = out[name]["wall"]["best"] / out["true"]["wall"]["best"]
    return out


def verdict(ok):
    return "met" if ok else "NOT MET"


def report(result):
    """The lines printed for the figures, each with its floor and target."""
    lines = []
    r = result.get("reader")
    if r:
        mb = r["file_bytes"] / 1e6
        lines.append(f"reader on the {mb:.0f} MB file, user+sys CPU of the whole process, "
                     f"best / median of {r['staffsync']['runs']} runs "
                     f"({r['python']['runs']} for python):")
        for name, label in (("wc", "wc -l (floor: one pass)"), ("staffsync", "staffsync CSVToMap"),
                            ("python", "python list(csv.DictReader)")):
            s = r[name]
            lines.append(f"  {label:30} {s['best']:7.3f} / {s['median']:7.3f} s  "
                         f"{s['bytes_per_s'] / 1e6:8.0f} MB/s")
        lines.append(f"  staffsync {r['staffsync']['bytes_per_s'] / 1e9:.2f} GB/s "
                     f"(target >= {READER_MIN_BYTES_PER_S / 1e9:.0f} GB/s): "
                     f"{verdict(r['staffsync']['bytes_per_s'] >= READER_MIN_BYTES_PER_S)}")
        lines.append(f"  staffsync / wc -l floor = {r['over_floor']:.1f}x "
                     f"(target <= {READER_MAX_OVER_FLOOR:.0f}x): "
                     f"{verdict(r['over_floor'] <= READER_MAX_OVER_FLOOR)}")
        lines.append(f"  python / staffsync = {r['python_over']:.0f}x "
                     f"(target >= {READER_MIN_OVER_PYTHON:.0f}x): "
                     f"{verdict(r['python_over'] >= READER_MIN_OVER_PYTHON)}")
        lines.append(f"  reader's peak RSS {r['peak_bytes'] / 1e6:.0f} MB = "
                     f"{r['peak_bytes'] / r['file_bytes']:.2f}x the file")
    d = result.get("dry_run")
    if d:
        lines.append(f"dry run: peak RSS {d['peak_bytes'] / 1e6:.0f} MB for a "
                     f"{d['file_bytes'] / 1e6:.0f} MB file = {d['ratio']:.2f}x "
                     f"(target <= {DRY_RUN_MAX_RATIO}x): {verdict(d['ratio'] <= DRY_RUN_MAX_RATIO)}; "
                     f"CPU {d['cpu']['median']:.2f} s, wall {d['wall_s']:.2f} s (medians)")
    s = result.get("start")
    if s:
        t = s["true"]
        lines.append(f"start, user+sys CPU (wall), best / median of {t['cpu']['runs']} runs:")
        lines.append(f"  {'/usr/bin/true (floor)':26} {t['cpu']['best'] * 1e3:6.2f} / "
                     f"{t['cpu']['median'] * 1e3:6.2f} ms  ({t['wall']['best'] * 1e3:.2f} / "
                     f"{t['wall']['median'] * 1e3:.2f} ms)")
        for name in ("version", "help", "usage error"):
            x = s[name]
            label = {"version": "staffsync version", "help": "staffsync --help",
                     "usage error": "staffsync --no-such-option"}[name]
            lines.append(f"  {label:26} {x['cpu']['best'] * 1e3:6.2f} / "
                         f"{x['cpu']['median'] * 1e3:6.2f} ms  ({x['wall']['best'] * 1e3:.2f} / "
                         f"{x['wall']['median'] * 1e3:.2f} ms) = {x['over_true']:.1f}x true "
                         f"(target <= {START_MAX_OVER_TRUE:.0f}x): "
                         f"{verdict(x['over_true'] <= START_MAX_OVER_TRUE)}")
    g = result.get("run_log")
    if g:
        lines.append(f"run log: {g['line_us']:.1f} us per line, {g['employee_us']:.1f} us for the "
                     f"7 lines of one created employee")
    return lines


def run_log(log_bench, reps):
    employee, _ = google_benchmark(log_bench, "^BM_LogOutputEmployee$", reps=reps)
    line, _ = google_benchmark(log_bench, "^BM_LogOutputLine$", reps=reps)
    return {"line_us": line * 1e6, "employee_us": employee * 1e6}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv-bench", required=True)
    parser.add_argument("--log-bench")
    parser.add_argument("--staff", required=True)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--python-reps", type=int, default=3)
    parser.add_argument("--dry-run-reps", type=int, default=3)
    parser.add_argument("--start-reps", type=int, default=30)
    parser.add_argument("--json")
    args = parser.parse_args()
    staff = os.path.abspath(args.staff)
    staffsync = os.path.abspath(args.bin)
    result = {"reader": reader(os.path.abspath(args.csv_bench), staff, args.reps, args.python_reps),
              "dry_run": dry_run(staffsync, staff, args.dry_run_reps),
              "start": start(staffsync, args.start_reps)}
    if args.log_bench:
        result["run_log"] = run_log(args.log_bench, 3)
    print("\n".join(report(result)))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
