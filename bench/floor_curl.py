#!/usr/bin/python3
"""Writes the curl configuration (for `curl -K`) that sends, in ONE curl
invocation over one kept-alive connection, the same requests as
`staffsync process-users --create-all` sends to a site where no employee has
an account yet: per employee the lookup, the create and the two group
requests, with the same methods, paths, bodies and headers. Timing that curl
run gives the floor the benchmark holds staffsync against.

    floor_curl.py -c config.yaml -o requests.curl [--cacert cert.pem]
        [--accept-any] [--user-agent TEXT]

Then: curl -K requests.curl > /dev/null
"""

import argparse
import sys

import python_equivalent as pe


def quote(text):
    """A value in curl's configuration-file quoting."""
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    out = out.replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")
    return '"' + out + '"'


def write_config(out, settings, employees, cacert=None, accept=None, user_agent=None):
    """Writes the configuration; returns the number of requests in it."""
    headers = pe.base_headers(settings["token"])
    common = ["silent", "show-error", "fail-early"]
    out.write("\n".join(common) + "\n")
    per_request = [f"header = {quote(k + ': ' + v)}" for k, v in headers.items()]
    # Exactly the headers staffsync sends: no curl Accept or User-Agent
    # unless asked to mirror what the library under staffsync adds.
    per_request.append(f"header = {quote('Accept: ' + accept if accept else 'Accept:')}")
    per_request.append(f"user-agent = {quote(user_agent or '')}")
    if cacert:
        per_request.append(f"cacert = {quote(cacert)}")
    fixed = "\n".join(per_request) + "\n"
    count = 0
    requests = list(pe.site_requests(settings["host"]))
    for group_text, row in employees:
        requests += pe.employee_requests(settings["host"], group_text, settings["default_groups"], row)
    for method, url, body in requests:
        if count:
            out.write("next\n")
        out.write(f"url = {quote(url)}\nrequest = {method}\n")
        if body is not None:
            out.write(f"data-binary = {quote(body.decode('utf-8'))}\n")
        out.write(fixed)
        count += 1
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-c", "--config-file", required=True)
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--cacert")
    parser.add_argument("--accept")
    parser.add_argument("--user-agent")
    args = parser.parse_args()
    settings = pe.load_settings(args.config_file)
    rows = pe.read_staff(settings["data_file"])
    working, go_today = pe.classify(rows, settings["departments"])
    employees = working if settings["create_all"] else go_today
    with open(args.output, "w", encoding="utf-8") as out:
        n = write_config(out, settings, employees, args.cacert, args.accept, args.user_agent)
    print(f"{n} requests for {len(employees)} employees", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
