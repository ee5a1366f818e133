"""Checks, before any timing, that the sides send the same requests: request
lines and headers through an nginx that logs each request, bodies byte for
byte through the Jira sandbox, which records them. Used by network_bench.py."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import urllib.request

import python_equivalent as pe
from bench_sides import (DEFAULT_GROUP, HEADER, HERE, OFFICES, PYTHON, TOKEN, Sides,
                         bench_env, write_settings)
from loopback_site import Nginx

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
    server = Nginx(root, request_log=True, token=TOKEN)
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
    # Every one with an e-mail address: the sandbox, as Jira, refuses to
    # create an account without one, and the run then sends no group request
    # for it, which the fixed lists of the other sides cannot follow.
    people = [("О'Брайен & <Ко>", "Анна \"Аня\"", "a.obrien", "a.obrien@example.com"),
              ("Иванов", "Пётр", "p.ivanov", "p.ivanov@example.com"),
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
        expected = [(method, address[len(url):], b"") for method, address, _ in pe.site_requests(url)]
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
