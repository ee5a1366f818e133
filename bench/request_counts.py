#!/usr/bin/python3
"""Requests a run sends against the minimum its work needs.

The real binary against the Jira sandbox (tools/jira-sandbox), which records
every request, for four days of a company of N employees:

  daily run      N hires of today (no account yet), N/10 leavers of yesterday
                 (active accounts)
  re-run         the same day once more, in the same working folder
  --create-all   N working employees whose accounts are in step (active, in
                 their office's group and the default group)
  --disable-all  N leavers whose accounts are already inactive

The minimum: the site check every run makes before its first change (GET
serverInfo and GET myself), the licence's seats once before a run's first
create, one read of each person the run must decide about (has the account,
is it active, which groups), plus one write per change (a create, a group it
lacks, a deactivation, and the ending of a deactivated user's sessions, which
the sandbox's Jira 9.12 offers). A run that sends more repeats work
Jira already shows done.

    request_counts.py --bin build/staffsync [--n 1000] [--strict]
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "tools", "jira-sandbox", "sandbox.py")
PYTHON = "/usr/bin/python3"
HEADER = ["Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID",
          "СтатусРабота", "ДатаПриёма", "ДатаУвольнения"]
OFFICES = {"3f2a9c1e-0b1d-4e55-9a51-00000000000%d" % i: "office-%d" % i for i in range(2)}
DEFAULT_GROUP = "jira-software-users"


class Site:
    """The sandbox on a free loopback port, driven through its control API."""

    def __init__(self):
        groups = ",".join(list(OFFICES.values()) + [DEFAULT_GROUP])
        self.proc = subprocess.Popen([PYTHON, SANDBOX, "--port", "0", "--groups", groups],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().split()[-1]

    def call(self, method, path, data=None):
        body = None if data is None else json.dumps(data, ensure_ascii=False).encode()
        req = urllib.request.Request(self.url + path, data=body, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.load(answer)

    def seed(self, users):
        for at in range(0, len(users), 500):
            self.call("POST", "/_sandbox/users", users[at:at + 500])

    def requests(self):
        return [r["method"] for r in self.call("GET", "/_sandbox/state")["requests"]]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def row(login, office, status, hired, dismissed=""):
    return ["Сотрудник", "Номер", login, login + "@example.com", office, status, hired, dismissed]


def account(login, office, active=True):
    return {"name": login, "emailAddress": login + "@example.com", "displayName": "Сотрудник Номер",
            "active": active, "groups": [OFFICES[office], DEFAULT_GROUP] if active else []}


def write_day(folder, site, rows, options):
    with open(os.path.join(folder, "staff.csv"), "w", encoding="utf-8") as f:
        for r in [HEADER] + rows:
            f.write(";".join(r) + "\n")
    lines = [f'host: "{site.url}"', 'token: "bench-token"', 'dataFile: "staff.csv"', "departmentsJira:"]
    lines += [f'  "{guid}": "{group}"' for guid, group in OFFICES.items()]
    lines += ["processUsers:", f'  defaultGroups: "{DEFAULT_GROUP}"', "  maxDeactivations: 0"]
    with open(os.path.join(folder, "staffsync.yaml"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(os.path.join(folder, "staffsync.yaml"), 0o600)


# GET /rest/api/2/serverInfo and GET /rest/api/2/myself, before any change.
SITE_CHECK = 2
# GET /rest/api/2/applicationrole, once before the first create.
SEATS = 1


def run(binary, folder, site, *args):
    site.call("DELETE", "/_sandbox/requests")
    proc = subprocess.run([binary, "process-users", "-c", "staffsync.yaml", *args], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))
    sent = site.requests()
    return proc.returncode, len(sent), sum(1 for m in sent if m != "GET")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--strict", action="store_true", help="exit 1 when a run sends more than the minimum")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    n, leavers = args.n, max(1, args.n // 10)
    today = datetime.date.today()
    day = today.isoformat()
    yesterday = (today - datetime.timedelta(days=1)).isoformat()
    long_ago = (today - datetime.timedelta(days=400)).isoformat()
    offices = list(OFFICES)
    results = []
    work = tempfile.mkdtemp(prefix="staffsync-requests-")
    try:
        # The daily run and its re-run.
        site = Site()
        try:
            folder = os.path.join(work, "daily")
            os.mkdir(folder)
            rows = [row("hire.%06d" % i, offices[i % 2], "Работает", day) for i in range(n)]
            rows += [row("gone.%06d" % i, offices[i % 2], "Не работает", long_ago, yesterday)
                     for i in range(leavers)]
            site.seed([account("gone.%06d" % i, offices[i % 2]) for i in range(leavers)])
            write_day(folder, site, rows, [])
            status, sent, writes = run(binary, folder, site)
            results.append(("daily run", n + leavers, status, sent, writes,
                            SITE_CHECK + SEATS + n * 4 + leavers * 3, n * 3 + leavers * 2))
            status, sent, writes = run(binary, folder, site)
            results.append(("re-run, same day", n + leavers, status, sent, writes, SITE_CHECK + n + leavers, 0))
        finally:
            site.stop()
        # --create-all and --disable-all over a company in step.
        site = Site()
        try:
            folder = os.path.join(work, "in-step")
            os.mkdir(folder)
            rows = [row("work.%06d" % i, offices[i % 2], "Работает", long_ago) for i in range(n)]
            rows += [row("left.%06d" % i, offices[i % 2], "Не работает", long_ago, long_ago) for i in range(n)]
            site.seed([account("work.%06d" % i, offices[i % 2]) for i in range(n)]
                      + [account("left.%06d" % i, offices[i % 2], active=False) for i in range(n)])
            write_day(folder, site, rows, [])
            status, sent, writes = run(binary, folder, site, "--create-all")
            results.append(("--create-all, in step", n, status, sent, writes, SITE_CHECK + n, 0))
            status, sent, writes = run(binary, folder, site, "--disable-all")
            results.append(("--disable-all, already inactive", n, status, sent, writes, SITE_CHECK + n, 0))
        finally:
            site.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"| {'run':32} | {'people':>6} | {'exit':>4} | {'requests':>8} | {'minimum':>7} | "
          f"{'writes':>6} | {'min writes':>10} | {'per person':>10} |")
    print("|" + "|".join(["-" * 34, "-" * 8, "-" * 6, "-" * 10, "-" * 9, "-" * 8, "-" * 12, "-" * 12]) + "|")
    ok = True
    for label, people, status, sent, writes, minimum, min_writes in results:
        print(f"| {label:32} | {people:>6} | {status:>4} | {sent:>8} | {minimum:>7} | {writes:>6} | "
              f"{min_writes:>10} | {sent / people:>10.2f} |")
        ok = ok and status == 0 and sent == minimum and writes == min_writes
    print()
    print(f"  [{'PASS' if ok else 'FAIL'}] every run sends the minimum its work needs and ends with status 0")
    return 0 if ok or not args.strict else 1


if __name__ == "__main__":
    sys.exit(main())
