#!/usr/bin/python3
"""Listing a directory of N users (default 50,000) once, by each method a Jira
version allows, against the minimum that method needs.

  10.3 and later  /user/list, a cursor, pages of 2000: minimum N/2000 requests
  10.0 to 10.2    /user/search slices, 100 users reachable per search: minimum N/100
  up to 9.x       /user/search slices, 1000 reachable: minimum N/1000

A search slice also matches e-mail addresses and words of display names, so
slices come back full more often than the user names alone would make them,
and each full slice costs a request per character that may follow it.

    directory_listing.py --bench build/bench/directory_bench [--users 50000]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "tools", "jira-sandbox", "sandbox.py")
VERSIONS = [("10.3.0", "user/list", 2000), ("9.4.0", "search, 1000 reachable", 1000),
            ("10.1.0", "search, 100 reachable", 100)]


def recorded(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url + "/_sandbox/state", timeout=120) as resp:
        return len(json.loads(resp.read())["requests"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True)
    ap.add_argument("--users", type=int, default=50000)
    args = ap.parse_args()
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    print(f"{'version':8} {'method':24} {'users':>7} {'requests':>9} {'minimum':>8} {'ratio':>6} {'seconds':>8}")
    for version, method, page in VERSIONS:
        proc = subprocess.Popen(["/usr/bin/python3", "-u", SANDBOX, "--port", "0", "--version", version,
                                 "--seed-users", str(args.users), "--seed-inactive-every", "10"],
                                stdout=subprocess.PIPE, text=True, env=env)
        try:
            url = proc.stdout.readline().split(" ", 1)[1].strip()
            out = subprocess.run([args.bench, url, version], capture_output=True, text=True, env=env, check=False)
            if out.returncode != 0:
                print(f"{version}: {out.stderr.strip()}", file=sys.stderr)
                return 1
            figures = json.loads(out.stdout)
            sent = recorded(url)
        finally:
            proc.terminate()
            proc.wait()
        assert figures["users"] == args.users, figures
        assert sent == figures["requests"], (sent, figures)
        minimum = math.ceil(args.users / page)
        print(f"{version:8} {method:24} {figures['users']:>7} {sent:>9} {minimum:>8} "
              f"{sent / minimum:>6.1f} {figures['seconds']:>8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
