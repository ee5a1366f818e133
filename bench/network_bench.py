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
import base64
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import floor_curl  # noqa: E402
import python_equivalent as pe  # noqa: E402

PYTHON = "/usr/bin/python3"
TOKEN = "bench-token-0123456789abcdef"
DEFAULT_GROUP = "jira-software-users"
OFFICES = {  # office GUID -> one Jira group
    "3f2a9c1e-0b1d-4e55-9a51-%012d" % i: "office-%02d" % i for i in range(8)
}
SURNAMES = ["Иванов", "Петрова", "Смирнов", "Кузнецова", "Попов", "Волкова"]
NAMES = ["Пётр", "Анна", "Олег", "Мария", "Илья", "Ольга"]
HEADER = ["Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID",
          "СтатусРабота", "ДатаПриёма", "ДатаУвольнения"]


# --- inputs --------------------------------------------------------------------

def write_staff(path, n, today):
    guids = list(OFFICES)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(";".join(HEADER) + "\r\n")
        for i in range(n):
            login = "user.%06d" % i
            f.write(";".join([SURNAMES[i % 6], NAMES[(i // 6) % 6], login,
                              login + "@example.com", guids[i % len(guids)],
                              "Работает", today, ""]) + "\r\n")


def write_settings(path, host, data_file):
    lines = [f'host: "{host}"', f'token: "{TOKEN}"', f'dataFile: "{data_file}"',
             "departmentsJira:"]
    lines += [f'  "{guid}": "{group}"' for guid, group in OFFICES.items()]
    lines += ["processUsers:", f'  defaultGroups: "{DEFAULT_GROUP}"', "  createAll: true"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


# --- the server ----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in a directory of its own, on free loopback ports."""

    def __init__(self, root, request_log=False):
        self.dir = root
        self.ports = {"http": free_port(), "https": free_port(), "status": free_port()}
        self.cert = os.path.join(root, "cert.pem")
        self.conn_log = os.path.join(root, "connections.log")
        self.req_log = os.path.join(root, "requests.log")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", os.path.join(root, "key.pem"), "-out", self.cert],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(HERE, "nginx", "nginx.conf.in"), encoding="utf-8") as f:
            conf = f.read()
        fields = {
            "@DIR@": root, "@HTTP_PORT@": str(self.ports["http"]),
            "@HTTPS_PORT@": str(self.ports["https"]), "@STATUS_PORT@": str(self.ports["status"]),
            "@USER_LINE@": "", "@TOKEN@": TOKEN,
            "@REQUEST_LOG@": f"access_log {self.req_log} req;" if request_log else "",
        }
        for key, value in fields.items():
            conf = conf.replace(key, value)
        self.conf = os.path.join(root, "nginx.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(conf)
        os.chmod(root, 0o755)
        self.proc = subprocess.Popen(["nginx", "-p", root, "-c", self.conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.counters()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
                time.sleep(0.05)

    def url(self, scheme):
        return f"{scheme}://127.0.0.1:{self.ports[scheme]}"

    def counters(self):
        """(accepted connections, requests) so far, this query included."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['status']}/status",
                                    timeout=5) as answer:
            text = answer.read().decode()
        accepts, _handled, requests = text.splitlines()[2].split()
        return int(accepts), int(requests)

    def log_size(self, path):
        try:
            return os.path.getsize(path)
        except FileNotFoundError:
            return 0

    def read_from(self, path, offset):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                f.seek(offset)
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- measuring one run ---------------------------------------------------------

def measure(cmd, cwd, env, server):
    """Runs cmd once; returns wall time, rusage and what nginx saw."""
    acc0, req0 = server.counters()
    offset = server.log_size(server.conn_log)
    err_path = os.path.join(cwd, "stderr.txt")
    rss_path = os.path.join(cwd, "maxrss.txt")
    # The peak memory comes from /usr/bin/time: a child forked from this
    # (larger) Python process would report the parent's size as its peak.
    with open(os.devnull, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd,
                                cwd=cwd, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    with open(rss_path, encoding="utf-8") as f:
        maxrss_kb = int(f.read().split()[-1])
    acc1, req1 = server.counters()
    conns = server.read_from(server.conn_log, offset)
    with open(err_path, encoding="utf-8", errors="replace") as f:
        stderr = f.read()
    return {
        "wall": wall, "rc": proc.returncode, "stderr": stderr[-2000:],
        "maxrss_kb": maxrss_kb, "user": usage.ru_utime, "sys": usage.ru_stime,
        "requests": req1 - req0 - 1,            # the second status query counts itself
        "accepts": acc1 - acc0 - 1,
        "connections": len(conns),
        "handshakes": sum(1 for line in conns if line.split()[2:3] not in ([], ["-"], [""])),
    }


# Variables that would point a side at other trusted roots or through a proxy.
_STRIP = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def bench_env():
    env = {k: v for k, v in os.environ.items() if k.upper() not in _STRIP}
    env["LC_ALL"] = "C.UTF-8"
    return env


class Sides:
    """The three commands, with their inputs for one N and scheme."""

    def __init__(self, work, staffsync, server, n, scheme, today, mirror=None):
        self.work = work
        self.server = server
        self.n = n
        self.scheme = scheme
        data = os.path.join(work, f"staff-{n}.csv")
        if not os.path.exists(data):
            write_staff(data, n, today)
        self.settings = os.path.join(work, f"settings-{n}-{scheme}.yaml")
        write_settings(self.settings, server.url(scheme), data)
        cacert = server.cert if scheme == "https" else None
        self.curl_conf = os.path.join(work, f"requests-{n}-{scheme}.curl")
        settings = pe.load_settings(self.settings)
        employees, _ = pe.classify(pe.read_staff(data), settings["departments"])
        with open(self.curl_conf, "w", encoding="utf-8") as f:
            self.expected = floor_curl.write_config(f, settings, employees, cacert,
                                                    **(mirror or {}))
        env = bench_env()
        tls_env = dict(env, SSL_CERT_FILE=server.cert) if cacert else env
        self.commands = {
            "staffsync": ([staffsync, "process-users", "-c", self.settings, "--create-all"],
                          tls_env),
            "curl": (["curl", "-K", self.curl_conf], env),
            # A tighter floor: the same transfers through one multi handle,
            # one at a time, which spares curl its per-transfer set-up.
            "curl-multi": (["curl", "--parallel", "--parallel-max", "1", "--no-progress-meter",
                            "-K", self.curl_conf], env),
            "python": ([PYTHON, os.path.join(HERE, "python_equivalent.py"), "-c", self.settings]
                       + (["--cacert", cacert] if cacert else []), env),
        }

    def run(self, side):
        cmd, env = self.commands[side]
        cwd = tempfile.mkdtemp(prefix=f"{side}-", dir=self.work)
        try:
            result = measure(cmd, cwd, env, self.server)
            log = os.path.join(cwd, "logs")
            result["log_lines"] = 0
            for root, _dirs, files in os.walk(log):
                for name in files:
                    if name == "output.log":
                        with open(os.path.join(root, name), "rb") as f:
                            result["log_lines"] += f.read().count(b"\n")
        finally:
            shutil.rmtree(cwd, ignore_errors=True)
        result["ok"] = result["rc"] == 0 and result["requests"] == self.expected
        return result


# --- checking that the sides send the same requests ----------------------------

def header_field(line, name):
    m = re.search(r'\b' + name + r'="([^"]*)"', line)
    return None if m is None or m.group(1) == "-" else m.group(1)


def drop_user_agent(line):
    return re.sub(r' ua="[^"]*"', "", line)


def check_same_requests(work, staffsync, sides_names, today):
    """Runs every side once for 3 employees over HTTP and HTTPS against an
    nginx that logs each request. Returns the list of differences and the
    User-Agent and Accept headers that the curl floor must send to mirror
    staffsync's requests."""
    root = tempfile.mkdtemp(prefix="verify-", dir=work)
    server = Nginx(root, request_log=True)
    problems = []
    mirror = {}
    try:
        if staffsync:
            probe = Sides(root, staffsync, server, 1, "http", today)
            offset = server.log_size(server.req_log)
            probe.run("staffsync")
            lines = server.read_from(server.req_log, offset)
            if lines:
                mirror = {"user_agent": header_field(lines[0], "ua"),
                          "accept": header_field(lines[0], "accept")}
        for scheme in ("http", "https"):
            sides = Sides(root, staffsync, server, 3, scheme, today, mirror)
            seen = {}
            for side in sides_names:
                offset = server.log_size(server.req_log)
                result = sides.run(side)
                if not result["ok"]:
                    problems.append(f"{scheme} {side}: rc={result['rc']} requests="
                                    f"{result['requests']}/{sides.expected} {result['stderr'].strip()}")
                # The connection id differs between runs; the rest must match,
                # except the User-Agent that urllib3 always adds under requests.
                lines = [" ".join(line.split()[1:])
                         for line in server.read_from(server.req_log, offset)]
                seen[side] = lines
            for side, lines in seen.items():
                reference = seen.get("curl")
                if side == "python":
                    lines = [drop_user_agent(x) for x in lines]
                    reference = [drop_user_agent(x) for x in reference]
                if side != "curl" and lines != reference:
                    diff = [f"    curl:  {a}\n    {side}: {b}"
                            for a, b in zip(reference, lines) if a != b][:3]
                    if len(lines) != len(reference):
                        diff.append(f"    {len(reference)} vs {len(lines)} requests")
                    problems.append(f"{scheme} {side} sends other requests than curl:\n"
                                    + "\n".join(diff))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return problems, mirror


SANDBOX = os.path.join(HERE, "..", "tools", "jira-sandbox", "sandbox.py")


def check_same_bodies(work, staffsync, today):
    """Runs staffsync against the Jira sandbox, which records every body, for
    a few employees with texts that need escaping; returns the differences
    between what it sent and what the curl floor and the python side send."""
    if not staffsync or not os.path.exists(SANDBOX):
        return []
    root = tempfile.mkdtemp(prefix="bodies-", dir=work)
    data = os.path.join(root, "staff.csv")
    guids = list(OFFICES)
    people = [("О'Брайен & <Ко>", "Анна \"Аня\"", "a.obrien", "a.obrien@example.com"),
              ("Иванов", "Пётр", "p.ivanov", ""),
              ("Smith\u2028Jr", "Tab\tHere", "j smith+x", "j.smith@example.com")]
    with open(data, "w", encoding="utf-8", newline="") as f:
        f.write(";".join(HEADER) + "\n")
        for i, (surname, name, login, email) in enumerate(people):
            cells = [surname, name, login, email, guids[i], "Работает", today, ""]
            f.write(";".join('"' + c.replace('"', '""') + '"' for c in cells) + "\n")
    sandbox = subprocess.Popen([PYTHON, SANDBOX, "--port", "0", "--groups",
                                ",".join(list(OFFICES.values()) + [DEFAULT_GROUP])],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    problems = []
    try:
        url = sandbox.stdout.readline().split()[-1]
        settings_path = os.path.join(root, "settings.yaml")
        write_settings(settings_path, url, data)
        cwd = tempfile.mkdtemp(prefix="run-", dir=root)
        subprocess.run([staffsync, "process-users", "-c", settings_path, "--create-all"],
                       cwd=cwd, env=bench_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        with urllib.request.urlopen(url + "/_sandbox/state", timeout=10) as answer:
            sent = [(r["method"], r["target"], base64.b64decode(r["body_base64"]))
                    for r in json.load(answer)["requests"]]
        settings = pe.load_settings(settings_path)
        employees, _ = pe.classify(pe.read_staff(data), settings["departments"])
        expected = []
        for group_text, row in employees:
            for method, address, body in pe.employee_requests(url, group_text,
                                                              DEFAULT_GROUP, row):
                expected.append((method, address[len(url):], body or b""))
        for want, got in zip(expected, sent):
            if want != got:
                problems.append(f"staffsync sent {got!r}\n    the others send {want!r}")
        if len(expected) != len(sent):
            problems.append(f"staffsync sent {len(sent)} requests, the others {len(expected)}")
    finally:
        sandbox.terminate()
        sandbox.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)
    return problems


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
        # CSVToMap hands back every row, so the like-for-like yardstick is
        # list(csv.DictReader(...)); iterating without keeping is shown too.
        checks.append((f"reader: staffsync {r['staffsync_mb_s']:.0f} MB/s vs csv.DictReader "
                       f"{r['python_keep_mb_s']:.1f} MB/s keeping the rows = "
                       f"{r['ratio_vs_keep']:.1f}x (target >= 10); "
                       f"{r['ratio_vs_iterate']:.1f}x against DictReader only iterating "
                       f"({r['python_iterate_mb_s']:.1f} MB/s)", r["ratio_vs_keep"] >= 10))
    d = local.get("dry_run")
    if d:
        checks.append((f"dry run: peak RSS {d['peak_bytes'] / 1e6:.0f} MB / file "
                       f"{d['file_bytes'] / 1e6:.0f} MB = {d['ratio']:.2f} (target <= 1.5)",
                       d["ratio"] <= 1.5))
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
    head = (f"| {'scheme':6} | {'N':>5} | {'side':10} | {'median s':>8} | {'min s':>6} | "
            f"{'req/s':>7} | {'conns':>5} | {'TLS hs':>6} | {'peak MB':>7} | {'CPU s':>6} | "
            f"{'vs curl':>7} | {'python/x':>8} | ok |")
    print(head, file=out)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|", file=out)
    checks = []
    for scheme in schemes:
        for n in ns:
            floor = rows.get((scheme, n, "curl"))
            python = rows.get((scheme, n, "python"))
            for side in ("staffsync", "curl", "curl-multi", "python"):
                r = rows.get((scheme, n, side))
                if not r:
                    continue
                vs_curl = f"{r['vs_curl']:.2f}x" if r["vs_curl"] else "-"
                vs_py = f"{r['python_over']:.1f}x" if r["python_over"] else "-"
                hs = str(r["handshakes"]) if scheme == "https" else "-"
                print(f"| {scheme:6} | {n:>5} | {side:10} | {r['wall']:8.3f} | {r['min']:6.3f} | "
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
                checks.append((f"{scheme} N={n}: staffsync sent {s['requests']} requests "
                               f"(expected {4 * n})", s["requests"] == 4 * n and s["ok"]))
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
        for side, style in (("staffsync", "o-"), ("curl", "s--"), ("curl-multi", "x--"),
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
    parser.add_argument("--sides", default="staffsync,curl,curl-multi,python")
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
    sides_names = [s for s in args.sides.split(",") if s != "staffsync" or args.bin]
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
        server = Nginx(tempfile.mkdtemp(prefix="nginx-", dir=work))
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
