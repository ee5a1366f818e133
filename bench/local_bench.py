#!/usr/bin/python3
"""The measurements of a run that need no network, next to their yardsticks:

  reader     staffsync's staff file reader (csv_bench, BM_CSVToMap on the
             1-million-row file) against Python's csv.DictReader on the same
             file, both iterating only and keeping every row as CSVToMap does
             (best of --reps runs on each side);
  dry run    peak resident memory of `staffsync process-users --dry-run` over
             that file, against the file's size;
  run log    the cost of the seven run-log lines of one created employee
             (log_bench), each opening and closing output.log.

    local_bench.py --bin build/staffsync --csv-bench build/bench/csv_bench
        --log-bench build/bench/log_bench --staff FILE [--reps 3] [--json out]

FILE is the generated 1-million-row file (gen_staff.py), with FILE.departments
next to it. Prints one line per figure; network_bench.py folds the JSON into
its table of targets.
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
import csv, sys, time
path, keep = sys.argv[1], sys.argv[2] == "keep"
start = time.perf_counter()
with open(path, encoding="utf-8-sig", newline="") as f:
    reader = csv.DictReader(f, delimiter=";")
    if keep:
        rows = list(reader)
        n = len(rows)
    else:
        n = 0
        for row in reader:
            n += 1
print(n, time.perf_counter() - start)
"""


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


def reader(csv_bench, staff, reps):
    size = os.path.getsize(staff)
    env = dict(os.environ, STAFFSYNC_BENCH_DATA=os.path.dirname(os.path.abspath(staff)))
    rows = sum(1 for _ in open(staff, "rb")) - 1
    # Best run of each side: the one least disturbed by the rest of the machine.
    seconds, _ = google_benchmark(csv_bench, f"^BM_CSVToMap/{rows}$", env, reps, pick=min)
    python = {}
    for mode in ("iterate", "keep"):
        times = []
        for _ in range(reps):
            out = subprocess.run([PYTHON, "-c", DICTREADER, staff, mode], check=True,
                                 capture_output=True, text=True).stdout.split()
            times.append(float(out[1]))
        python[mode] = min(times)
    return {"file_bytes": size, "rows": rows, "staffsync_s": seconds,
            "staffsync_mb_s": size / seconds / 1e6,
            "python_iterate_s": python["iterate"], "python_keep_s": python["keep"],
            "python_iterate_mb_s": size / python["iterate"] / 1e6,
            "python_keep_mb_s": size / python["keep"] / 1e6,
            "ratio_vs_iterate": python["iterate"] / seconds,
            "ratio_vs_keep": python["keep"] / seconds}


def dry_run(staffsync, staff, reps):
    args = [staffsync, "process-users", "--dry-run", "-f", staff, "--token", "x", "--max-deactivations=0"]
    mapping = staff + ".departments"
    if os.path.exists(mapping):
        with open(mapping, encoding="utf-8") as f:
            args += ["--departments-jira", f.read().strip()]
    peaks, walls = [], []
    for _ in range(reps):
        cwd = tempfile.mkdtemp(prefix="dry-run-")
        try:
            rss = os.path.join(cwd, "maxrss.txt")
            with open(os.devnull, "wb") as null:
                start = time.perf_counter()
                # /usr/bin/time reports the run's own peak, not this process's.
                code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss] + args,
                                       cwd=cwd, stdout=null, stderr=null)
                walls.append(time.perf_counter() - start)
            if code != 0:
                raise RuntimeError(f"dry run failed with status {code}")
            with open(rss, encoding="utf-8") as f:
                peaks.append(int(f.read().split()[-1]) * 1024)
        finally:
            shutil.rmtree(cwd, ignore_errors=True)
    size = os.path.getsize(staff)
    peak = statistics.median(peaks)
    return {"file_bytes": size, "peak_bytes": peak, "ratio": peak / size,
            "wall_s": statistics.median(walls)}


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
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    staff = os.path.abspath(args.staff)
    result = {"reader": reader(args.csv_bench, staff, args.reps),
              "dry_run": dry_run(os.path.abspath(args.bin), staff, args.reps)}
    if args.log_bench:
        result["run_log"] = run_log(args.log_bench, args.reps)
    r, d = result["reader"], result["dry_run"]
    print(f"reader, {r['rows']} rows, {r['file_bytes'] / 1e6:.1f} MB: staffsync "
          f"{r['staffsync_mb_s']:.0f} MB/s; csv.DictReader {r['python_iterate_mb_s']:.1f} MB/s "
          f"iterating, {r['python_keep_mb_s']:.1f} MB/s keeping rows; "
          f"ratio {r['ratio_vs_iterate']:.1f}x / {r['ratio_vs_keep']:.1f}x")
    print(f"dry run: peak RSS {d['peak_bytes'] / 1e6:.1f} MB for a {d['file_bytes'] / 1e6:.1f} MB "
          f"file, ratio {d['ratio']:.2f}, {d['wall_s']:.2f} s")
    if "run_log" in result:
        g = result["run_log"]
        print(f"run log: {g['line_us']:.1f} us per line, {g['employee_us']:.1f} us for the "
              f"7 lines of one created employee")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
