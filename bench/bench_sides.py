"""The three sides of the side-by-side timing and their inputs: a staff file
of N employees hired today, the settings file, the curl configuration, and
the measurement of one run (wall time, resources, what nginx saw).
Used by network_bench.py."""

import os
import subprocess
import sys
import tempfile
import time
import shutil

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
            # The state folder on tmpfs: what the program itself costs,
            # beside curl, which keeps nothing. "staffsync-disk" keeps it in
            # the working folder, as the service does: every write it sends
            # is recorded and synced to the disk first.
            "staffsync": ([staffsync, "process-users", "-c", self.settings, "--create-all"],
                          tls_env),
            "staffsync-disk": ([staffsync, "process-users", "-c", self.settings, "--create-all"],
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
        state = None
        if side == "staffsync":
            state = tempfile.mkdtemp(prefix="staffsync-state-", dir="/dev/shm")
            cmd = cmd + ["--state-dir", state]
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
            if state:
                shutil.rmtree(state, ignore_errors=True)
        result["ok"] = result["rc"] == 0 and result["requests"] == self.expected
        return result
