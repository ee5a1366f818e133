#!/usr/bin/python3
"""Side-by-side timing of the daily creation run.

Three sides send the same requests to the same fixed-answer nginx on
loopback, over HTTP and over HTTPS:

  staffsync  `staffsync process-users -c config.yaml --create-all`
  curl       the bare floor: the same requests from ONE curl invocation
             (-K config, --next between requests, one kept-alive connection)
  python     the same run written with requests.Session (python_equivalent.py)

For every N (employees, all hired today, every office mapped to one group)
and scheme, each side runs --reps times, interleaved; the script prints one
table of medians: wall time, requests per second, TCP connections and TLS
handshakes seen by nginx, peak resident memory, and the ratios the targets
are stated in. Before timing, a short run with a request log checks that all
three sides send the same request lines and headers.

    network_bench.py --bin build/staffsync [--n 1000,5000] [--reps 5]
        [--schemes http,https] [--json out.json] [--plot out.png]
"""

import argparse
import datetime
import json
import os
import statistics
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_sides import TOKEN, Sides  # noqa: E402
from loopback_site import Nginx  # noqa: E402
from same_requests import check_same_bodies, check_same_requests  # noqa: E402

# --- report ----------------------------------------------------------------------

def paired(a, b):
    """Median of a[i] / b[i] over the reps both have, or None."""
    ratios = [x["wall"] / y["wall"] for x, y in zip(a, b) if y["wall"] > 0]
    return statistics.median(ratios) if ratios else None


def summarize(results):
    """results: {(scheme, n, side): [run, ...]} -> rows of medians."""
    rows = {}
    for (scheme, n, side), runs in results.items():
        wall = statistics.median(r["wall"] for r in runs)
        floor = results.get((scheme, n, "curl"), [])
        python = results.get((scheme, n, "python"), [])
        rows[(scheme, n, side)] = {
            # Ratios of runs made one right after the other, so that both
            # sides of a ratio saw the same load on the machine.
            "runs": runs,
            "vs_curl": paired(runs, floor),
            "python_over": paired(python, runs),
            "wall": wall,
            "min": min(r["wall"] for r in runs),
            "rps": runs[0]["requests"] / wall if wall else 0,
            "requests": runs[0]["requests"],
            "connections": max(r["connections"] for r in runs),
            "handshakes": max(r["handshakes"] for r in runs),
            "maxrss_mb": statistics.median(r["maxrss_kb"] for r in runs) / 1024,
            "cpu": statistics.median(r["user"] + r["sys"] for r in runs),
            "log_lines": runs[0]["log_lines"],
            "ok": all(r["ok"] for r in runs),
            "reps": len(runs),
        }
    return rows


def local_checks(local, rows, ns):
    """Target lines for the figures of local_bench.py."""
    checks = []
    r = local.get("reader")
    if r:
        # User + system time of whole processes on the same file: wc -l is one
        # pass over the bytes; list(csv.DictReader) keeps every row, as
        # CSVToMap does.
        checks.append((f"reader: staffsync {r['staffsync']['bytes_per_s'] / 1e9:.2f} GB/s "
                       f"(target >= 1 GB/s), user+sys, best of {r['staffsync']['runs']}",
                       r["staffsync"]["bytes_per_s"] >= 1e9))
        checks.append((f"reader: staffsync / wc -l floor = {r['over_floor']:.1f}x (target <= 4)",
                       r["over_floor"] <= 4))
        checks.append((f"reader: list(csv.DictReader) / staffsync = {r['python_over']:.0f}x "
                       f"(target >= 30)", r["python_over"] >= 30))
    d = local.get("dry_run")
    if d:
        checks.append((f"dry run: peak RSS {d['peak_bytes'] / 1e6:.0f} MB / file "
                       f"{d['file_bytes'] / 1e6:.0f} MB = {d['ratio']:.2f} (target <= 1.5)",
                       d["ratio"] <= 1.5))
    st = local.get("start")
    if st:
        for name in ("version", "help", "usage error"):
            x = st[name]
            checks.append((f"start: staffsync {name} {x['cpu']['best'] * 1e3:.1f} ms / "
                           f"/usr/bin/true {st['true']['cpu']['best'] * 1e3:.1f} ms = "
                           f"{x['over_true']:.1f}x, user+sys, best (target <= 2)",
                           x["over_true"] <= 2))
    g = local.get("run_log")
    if g:
        text = (f"run log: {g['line_us']:.1f} us per line, {g['employee_us']:.1f} us per created "
                f"employee (7 lines)")
        s = rows.get(("http", max(ns), "staffsync")) if ns else None
        if s:
            per_employee = s["min"] / max(ns) * 1e6  # best run: the least disturbed
            text += (f" = {100 * g['employee_us'] / per_employee:.0f}% of staffsync's "
                     f"{per_employee:.0f} us per employee in its best run (http, N={max(ns)})")
        checks.append((text + " (for information)", None))
    return checks


def print_table(rows, ns, schemes, target_ns, out=sys.stdout, extra_checks=()):
    head = (f"| {'scheme':6} | {'N':>5} | {'side':14} | {'median s':>8} | {'min s':>6} | "
            f"{'req/s':>7} | {'conns':>5} | {'TLS hs':>6} | {'peak MB':>7} | {'CPU s':>6} | "
            f"{'vs curl':>7} | {'python/x':>8} | ok |")
    print(head, file=out)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|", file=out)
    checks = []
    for scheme in schemes:
        for n in ns:
            floor = rows.get((scheme, n, "curl"))
            python = rows.get((scheme, n, "python"))
            for side in ("staffsync", "staffsync-disk", "curl", "curl-multi", "python"):
                r = rows.get((scheme, n, side))
                if not r:
                    continue
                vs_curl = f"{r['vs_curl']:.2f}x" if r["vs_curl"] else "-"
                vs_py = f"{r['python_over']:.1f}x" if r["python_over"] else "-"
                hs = str(r["handshakes"]) if scheme == "https" else "-"
                print(f"| {scheme:6} | {n:>5} | {side:14} | {r['wall']:8.3f} | {r['min']:6.3f} | "
                      f"{r['rps']:7.0f} | {r['connections']:>5} | {hs:>6} | "
                      f"{r['maxrss_mb']:7.1f} | {r['cpu']:6.2f} | {vs_curl:>7} | {vs_py:>8} | "
                      f"{'yes' if r['ok'] else 'NO':3}|", file=out)
            s = rows.get((scheme, n, "staffsync"))
            if n not in target_ns:
                continue
            if s and floor:
                ratio = s["vs_curl"]
                checks.append((f"{scheme} N={n}: staffsync / curl floor = {ratio:.2f} paired, "
                               f"{s['wall'] / floor['wall']:.2f} of medians, "
                               f"{s['min'] / floor['min']:.2f} of best runs (target <= 1.15)",
                               ratio <= 1.15))
            disk = rows.get((scheme, n, "staffsync-disk"))
            if disk and floor:
                checks.append((f"{scheme} N={n}: staffsync with its state on disk / curl floor = "
                               f"{paired(disk['runs'], floor['runs']) or 0:.2f} paired; the state's synced "
                               f"saves cost {(disk['wall'] - s['wall']) / n * 1e3 if s else 0:.2f} ms per "
                               "created employee (for information)", None))
            multi = rows.get((scheme, n, "curl-multi"))
            if s and multi:
                checks.append((f"{scheme} N={n}: staffsync / curl-multi (tighter floor) = "
                               f"{paired(s['runs'], multi['runs']) or 0:.2f} paired, "
                               f"{s['min'] / multi['min']:.2f} of best runs (for information)", None))
            if s and python:
                ratio = s["python_over"]
                checks.append((f"{scheme} N={n}: python / staffsync = {ratio:.1f} paired, "
                               f"{python['wall'] / s['wall']:.1f} of medians (target >= 3)",
                               ratio >= 3))
            if s:
                want_hs = 1 if scheme == "https" else 0
                checks.append((f"{scheme} N={n}: staffsync connections = {s['connections']}, "
                               f"handshakes = {s['handshakes']} (target 1 and {want_hs})",
                               s["connections"] == 1 and s["handshakes"] == want_hs))
                # The site check, then per employee a lookup, the create and two groups.
                checks.append((f"{scheme} N={n}: staffsync sent {s['requests']} requests "
                               f"(expected {2 + 4 * n})", s["requests"] == 2 + 4 * n and s["ok"]))
    checks += list(extra_checks)
    print(file=out)
    for text, ok in checks:
        print(f"  [{'INFO' if ok is None else 'PASS' if ok else 'FAIL'}] {text}", file=out)
    return all(ok is not False for _, ok in checks)


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot skipped: python3-matplotlib is not installed", file=sys.stderr)
        return
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=False)
    for ax, scheme in zip(axes, ("http", "https")):
        for side, style in (("staffsync", "o-"), ("staffsync-disk", "o:"), ("curl", "s--"), ("curl-multi", "x--"),
                            ("python", "^:")):
            # Per employee, from the best run of each N: a flat line means
            # the cost grows linearly with the staff.
            points = sorted((n, r["min"] / n * 1e6) for (sc, n, sd), r in rows.items()
                            if sc == scheme and sd == side)
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points], style, label=side)
        ax.set_title(f"process-users --create-all, {scheme}")
        ax.set_xlabel("employees (4 requests each)")
        ax.set_ylabel("wall time per employee, us (best run)")
        ax.set_yscale("log")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"plot written to {path}", file=sys.stderr)


# --- main ------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="the staffsync binary (leave out to time curl and python only)")
    parser.add_argument("--n", default="1000,5000", help="employees per run, comma-separated")
    parser.add_argument("--target-n", default="1000,5000",
                        help="the N at which the targets are checked")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--python-reps", type=int, default=3,
                        help="runs of the (slow) python side, within the first reps")
    parser.add_argument("--schemes", default="http,https")
    parser.add_argument("--sides", default="staffsync,staffsync-disk,curl,curl-multi,python")
    parser.add_argument("--json", help="write every run's figures here")
    parser.add_argument("--plot", help="write a PNG of wall time against N here")
    parser.add_argument("--local-json", help="figures of local_bench.py to add to the targets")
    parser.add_argument("--no-check", action="store_true", help="skip the same-requests check")
    parser.add_argument("--strict", action="store_true",
                        help="exit 1 when a target is missed (always when a measurement is invalid)")
    args = parser.parse_args()

    ns = [int(x) for x in args.n.split(",")]
    target_ns = [n for n in (int(x) for x in args.target_n.split(",")) if n in ns]
    schemes = args.schemes.split(",")
    sides_names = [s for s in args.sides.split(",") if not s.startswith("staffsync") or args.bin]
    staffsync = os.path.abspath(args.bin) if args.bin else None
    today = datetime.date.today().isoformat()
    work = tempfile.mkdtemp(prefix="staffsync-bench-")
    valid = True
    met = True
    try:
        mirror = {}
        if not args.no_check:
            problems, mirror = check_same_requests(work, staffsync, sides_names, today)
            problems += check_same_bodies(work, staffsync, today)
            for p in problems:
                print("CHECK: " + p, file=sys.stderr)
            if problems:
                valid = False
            else:
                print("check: all sides send the same request lines, headers and bodies",
                      file=sys.stderr)
        server = Nginx(tempfile.mkdtemp(prefix="nginx-", dir=work), token=TOKEN)
        results = {}
        try:
            for scheme in schemes:
                for n in ns:
                    sides = Sides(work, staffsync, server, n, scheme, today, mirror)
                    for rep in range(args.reps):
                        for side in sides_names:
                            if side == "python" and rep >= args.python_reps:
                                continue
                            r = sides.run(side)
                            results.setdefault((scheme, n, side), []).append(r)
                            if not r["ok"]:
                                print(f"{side} {scheme} N={n}: rc={r['rc']} requests="
                                      f"{r['requests']}/{sides.expected}: {r['stderr'].strip()[-300:]}",
                                      file=sys.stderr)
                        print(f"  {scheme} N={n} rep {rep + 1}/{args.reps}: "
                              + ", ".join(f"{s} {results[(scheme, n, s)][-1]['wall']:.3f}s"
                                          for s in sides_names
                                          if len(results[(scheme, n, s)]) == rep + 1),
                              file=sys.stderr)
        finally:
            server.stop()
        rows = summarize(results)
        print()
        print(f"process-users --create-all against nginx on loopback; median of {args.reps} "
              f"interleaved runs ({min(args.reps, args.python_reps)} for python); "
              f"4 requests per employee")
        extra = []
        if args.local_json:
            with open(args.local_json, encoding="utf-8") as f:
                extra = local_checks(json.load(f), rows, target_ns)
        met = print_table(rows, ns, schemes, target_ns, extra_checks=extra)
        valid = valid and all(r["ok"] for r in rows.values())
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump({"runs": {" ".join(map(str, k)): v for k, v in results.items()},
                           "medians": {" ".join(map(str, k)): v for k, v in rows.items()}},
                          f, indent=1)
        if args.plot:
            plot(rows, args.plot)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not valid:
        print("the measurement is invalid: a side failed or sent other requests", file=sys.stderr)
        return 1
    return 1 if args.strict and not met else 0


if __name__ == "__main__":
    sys.exit(main())
