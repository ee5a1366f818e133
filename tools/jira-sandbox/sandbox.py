#!/usr/bin/python3
"""A small stand-in for a Jira Data Center site, for tests, the demo and benchmarks.

It serves the REST calls staffsync makes (server information, the caller's
own record, user lookup, create, update, group membership, and the
directory read: listing, search, group members, licence seats, ending
sessions) from an in-memory directory, answering as Jira Data Center
8.14 and later does (README.md names the source of each answer), records every
request byte for byte, counts TCP connections and TLS handshakes, and injects
faults on demand. Switches make it answer as a rate-limited site, a Jira older
than 8.3 (or of any version), a read-only directory, a site behind a single
sign-on login page, a site under a context path behind a proxy, or a cache
that answers every user request with one user's record.
The control API lives under /_sandbox/ and needs no token. Standard library only.

    sandbox.py --port 0 [--https] [--host-name 127.0.0.1] [--token T]
               [--user-token T ...] [--users users.json] [--groups g1,g2]
               [--rate-limit N [--rate-every S]] [--jira-before-8-3]
               [--read-only] [--login-redirect] [--version 9.12.2]
               [--context-path /jira] [--seats N] [--delay-ms D]
               [--seed-users N [--seed-inactive-every K]] [--exit-with-stdin]

Prints "LISTENING <url>" (and "CERT <path>" with --https) on standard output,
then serves on 127.0.0.1 until it is killed. See README.md for the API.
"""
import argparse
import base64
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

NOT_AUTHENTICATED = ("You are not authenticated. Authentication required to perform "
                     "this operation.")
NO_USER_PARAMETER = "Either the 'username' or the 'key' query parameters need to be provided"
JSON_TYPE = "application/json;charset=UTF-8"
HTML_TYPE = "text/html;charset=UTF-8"
CHAIN_PREFIX = "/_sandbox/chain/"
SESSION_PREFIX = "/rest/api/2/user/session/"
LOGIN_PAGE = "/login.jsp"
MAX_LENGTH = 255

# Jira's own texts for a refused create or update (its user service validation).
USERNAME_REQUIRED = "You must specify a username."
USERNAME_TAKEN = "A user with that username already exists."
USERNAME_CHARACTERS = "The username must not contain '<', '>' or '&'."
USERNAME_TOO_LONG = "The username must not exceed 255 characters in length."
FULLNAME_REQUIRED = "You must specify a full name."
FULLNAME_TOO_LONG = "The full name must not exceed 255 characters in length."
EMAIL_INVALID = "You must specify a valid email address."
EMAIL_TOO_LONG = "The email address must not exceed 255 characters in length."

UNAUTHORIZED_PAGE = """<!DOCTYPE html>
<html lang="en">
<head><title>Unauthorized (401)</title></head>
<body id="jira" class="aui-layout aui-style-default page-type-message">
<div class="aui-page-panel"><div class="aui-page-panel-inner"><section class="aui-page-panel-content">
<h1>Unauthorized (401)</h1>
<div class="aui-message aui-message-warning"><p>Encountered a <code>&quot;401 - Unauthorized&quot;</code>
error while loading this page.</p></div>
</section></div></div>
</body>
</html>
"""

LOGIN_PAGE_HTML = """<!DOCTYPE html>
<html lang="en">
<head><title>Log in - Jira</title></head>
<body id="jira" class="aui-layout aui-style-default page-type-login">
<form id="login-form" method="post" action="/login.jsp">
<input type="text" name="os_username"><input type="password" name="os_password">
<input type="submit" value="Log In">
</form>
</body>
</html>
"""

# What a maintenance switch in front of Jira (a reverse proxy or a load
# balancer) serves for every address, with 200.
MAINTENANCE_PAGE_HTML = """<!DOCTYPE html>
<html lang="en">
<head><title>Jira is down for maintenance</title></head>
<body><h1>Jira is down for maintenance</h1>
<p>We are upgrading Jira and expect to be back shortly. Thank you for your patience.</p>
</body>
</html>
"""

# What a reverse proxy (nginx) answers for an address it does not pass on to
# Jira: its own HTML page, not Jira's JSON.
PROXY_NOT_FOUND_HTML = """<html>
<head><title>404 Not Found</title></head>
<body>
<center><h1>404 Not Found</h1></center>
<hr><center>nginx</center>
</body>
</html>
"""

DEFAULT_VERSION = "9.12.2"
VERSION = re.compile(r"^\d+(\.\d+){0,3}$")

# Anything Jira's e-mail check would refuse: no "@", nothing before or after
# it, a second "@", or white space and the characters an address cannot hold.
EMAIL = re.compile(r'^[^@\s<>()\[\]\\,;:"]+@[^@\s<>()\[\]\\,;:"]+$')

DEFAULT_SWITCHES = {
    "rate_limit": None,          # {"max": N, "every": SECONDS}: a token bucket, as Jira's
    "jira_before_8_3": False,    # `active` in an update is ignored, the answer is still 200
    "read_only": False,          # the user directory is read-only (an LDAP directory)
    "login_redirect": False,     # every REST call meets 302 to a login page
    "version": DEFAULT_VERSION,  # the version serverInfo reports and the listing, search and session calls follow
    "context_path": "",          # "/jira": the site lives there; a proxy's HTML 404 elsewhere
    "foreign_record": None,      # a login: every user lookup and PUT is answered with its record
    "seats": None,               # the jira-software licence's seats; None: unlimited
    "delay_ms": 0,               # every site request is answered after this many milliseconds
}

SOFTWARE = "jira-software"
DEAD_LINK_PAGE = ("<html><head><title>Oops, you've found a dead link.</title></head>"
                  "<body><h1>Oops, you've found a dead link.</h1></body></html>")
LIST_PAGE = 2000        # /user/list: the default and largest page
MEMBER_PAGE = 50        # /group/member: the largest page honoured


def version_numbers(text):
    """(major, minor, patch) of "9.12.2"; missing parts count 0."""
    parts = []
    for piece in str(text).split(".")[:3]:
        digits = re.match(r"\d*", piece).group(0)
        parts.append(int(digits) if digits else 0)
    return tuple(parts + [0] * (3 - len(parts)))


def search_cap(version):
    """How many users /user/search can reach at all: 1000 up to Jira 9, the
    first 100 in 10.0 to 10.2 (JRASERVER-65089, JRASERVER-78520)."""
    if version[0] < 10:
        return 1000
    return 100


def seed_users(count, inactive_every=0, groups=()):
    """`count` users with names that spread over the alphabet as real logins
    do, made the same way every time: "ab.cdefg123". Every `inactive_every`-th
    one is inactive (0: none)."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    users = []
    state = 12345
    for i in range(count):
        state = (state * 1103515245 + 12345) % 2147483648
        x = state
        first = letters[x % 26] + letters[(x // 26) % 26]
        x //= 676
        last = "".join(letters[(x // 26 ** k) % 26] for k in range(5))
        name = f"{first}.{last}{i}"
        users.append({"name": name, "emailAddress": f"{name}@seed.example",
                      "displayName": f"{last.capitalize()} {first.capitalize()}",
                      "active": not (inactive_every and (i + 1) % inactive_every == 0),
                      "groups": list(groups)})
    return users


def lower(name):
    """Jira compares user and group names without regard to case and keeps them in lower case."""
    return name.lower() if isinstance(name, str) else ""


def user_record(data):
    return {
        "name": lower(data["name"]),
        "emailAddress": data.get("emailAddress", ""),
        "displayName": data.get("displayName", ""),
        "active": bool(data.get("active", True)),
    }


def page_size(text, default, largest):
    """maxResults as Jira reads it: the default when absent or not a number,
    at most `largest`, at least 1."""
    try:
        size = int(text) if text else default
    except ValueError:
        size = default
    return max(1, min(size, largest))


def string_boolean(value):
    """Jira reads `notification` as a string: only "true" (any case) means yes."""
    if isinstance(value, bool):
        return value
    return isinstance(value, str) and value.lower() == "true"


class RateLimit:
    """Jira's token bucket: `max` requests at once, one more every `every` seconds."""

    def __init__(self, settings):
        self.max = max(1, int(settings["max"]))
        self.every = float(settings.get("every", 1))
        self.tokens = float(self.max)
        self.since = time.monotonic()

    def take(self):
        """(allowed, remaining, seconds to wait) for one request."""
        now = time.monotonic()
        if self.every > 0:
            self.tokens = min(self.max, self.tokens + (now - self.since) / self.every)
        self.since = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True, int(self.tokens), 0
        wait = (1 - self.tokens) * self.every
        return False, 0, max(1, int(-(-wait // 1)))

    def headers(self, remaining):
        return {"X-RateLimit-Limit": str(self.max), "X-RateLimit-Remaining": str(remaining),
                "X-RateLimit-Interval-Seconds": f"{self.every:g}", "X-RateLimit-FillRate": "1"}


class State:
    """Everything the sandbox knows; one lock guards it all."""

    def __init__(self, initial_users, initial_groups, initial_switches=None, initial_tokens=None):
        self.lock = threading.Lock()
        self.initial_users = initial_users
        self.initial_groups = initial_groups
        self.initial_switches = dict(DEFAULT_SWITCHES, **(initial_switches or {}))
        self.initial_tokens = dict(initial_tokens or {})
        self.reset()

    def reset(self):
        self.users = {}
        self.groups = {lower(g): [] for g in self.initial_groups}
        self.index = None          # the search index, made again after a change
        self.unlicensed = set()    # users without the jira-software application
        for u in self.initial_users:
            self.add_user(u)
        self.sessions_ended = []   # users whose sessions DELETE /user/session ended
        self.requests = []
        self.faults = []
        self.notified = []         # users whose creation asked Jira to send its own mail
        self.tokens = dict(self.initial_tokens)   # token -> True for an administrator
        self.token_names = {}      # token -> the account it belongs to, where named
        self.switches = {}
        self.set_switches(self.initial_switches)
        self.connections = 0       # connections that carried a site request
        self.handshakes = 0        # TLS handshakes of those connections
        self.raw_connections = 0   # every accepted connection, control API included
        self.raw_handshakes = 0    # every completed TLS handshake
        self.failed_handshakes = 0

    def set_switches(self, changes):
        unknown = set(changes) - set(DEFAULT_SWITCHES)
        if unknown:
            raise ValueError(f"unknown switches: {sorted(unknown)}")
        if "version" in changes and not (isinstance(changes["version"], str)
                                         and VERSION.match(changes["version"])):
            raise ValueError(f"version must read like 9.12.2, not {changes['version']!r}")
        if "context_path" in changes:
            path = changes["context_path"] or ""
            if not isinstance(path, str) or (path and (not path.startswith("/") or path.endswith("/"))):
                raise ValueError(f"context_path must be empty or like /jira, not {path!r}")
        if "foreign_record" in changes and changes["foreign_record"] is not None \
                and not isinstance(changes["foreign_record"], str):
            raise ValueError("foreign_record must be a login or null")
        if changes.get("seats") is not None:
            int(changes["seats"])
        self.switches.update(changes)
        limit = self.switches.get("rate_limit")
        self.bucket = RateLimit(limit) if limit else None

    def add_user(self, data, fresh=False):
        """`fresh`: the name is known to be new and its groups hold it not yet
        (seeding a large directory skips the membership scans)."""
        record = user_record(data)
        self.users[record["name"]] = record
        # A seeded user has the application unless it says otherwise; a
        # created one gets it only while a seat is free (see create_user).
        if data.get("software", True):
            self.unlicensed.discard(record["name"])
        else:
            self.unlicensed.add(record["name"])
        self.index = None
        for g in data.get("groups", []):
            members = self.groups.setdefault(lower(g), [])
            if fresh or record["name"] not in members:
                members.append(record["name"])

    def seats_used(self):
        """Active users with the jira-software application: inactive ones use no seat."""
        return sum(1 for n, u in self.users.items() if u["active"] and n not in self.unlicensed)

    def search(self, text):
        """The names of the users whose name, e-mail address or a word of the
        display name begins with `text` (without regard to case), sorted."""
        import bisect
        if self.index is None:
            keys = []
            for name, u in self.users.items():
                keys.append((name, name))
                keys.append((lower(u["emailAddress"]), name))
                for word in lower(u["displayName"]).split():
                    keys.append((word, name))
            keys.sort()
            self.index = ([k for k, _ in keys], [n for _, n in keys])
        words, names = self.index
        text = lower(text)
        start = bisect.bisect_left(words, text)
        end = bisect.bisect_left(words, text + "\U0010ffff")
        return sorted(set(names[start:end]))

    def groups_of(self, name):
        return sorted(g for g, members in self.groups.items() if name in members)

    def snapshot(self):
        return {
            "users": self.users,
            "groups": self.groups,
            "requests": self.requests,
            "faults": self.faults,
            "switches": self.switches,
            "notified": self.notified,
            "sessions_ended": self.sessions_ended,
            "unlicensed": sorted(self.unlicensed),
            "connections": self.connections,
            "handshakes": self.handshakes,
            "raw_connections": self.raw_connections,
            "raw_handshakes": self.raw_handshakes,
            "failed_handshakes": self.failed_handshakes,
        }

    def take_fault(self, method, path, query):
        """The first rule that matches the request, its use counted, or None."""
        for rule in self.faults:
            if rule.get("method") and rule["method"].upper() != method:
                continue
            if not re.search(rule.get("path", ""), path):
                continue
            if "query" in rule and not re.search(rule["query"], query):
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return dict(rule)
        return None


class Connection:
    """Per-connection bookkeeping: whether a site request used it yet."""

    def __init__(self, number, tls):
        self.number = number
        self.tls = tls
        self.counted = False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "JiraSandbox/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - quiet by design
        pass

    # ---- plumbing ----------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body=b"", content_type=JSON_TYPE, headers=None, reason=None):
        if getattr(self, "withhold", False):
            # The site's answer to a request a fault rule carries out first.
            self.withheld = (status, body, content_type, headers, reason)
            return
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status, reason)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def reply_json(self, status, obj):
        self.reply(status, obj, JSON_TYPE)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        body = self.read_body()
        if path.startswith("/_sandbox/") and not path.startswith(CHAIN_PREFIX):
            self.control(path, body)
            return
        conn = self.server.connection_of(self)
        with self.state.lock:
            if not conn.counted:
                conn.counted = True
                self.state.connections += 1
                if conn.tls:
                    self.state.handshakes += 1
            self.state.requests.append({
                "method": self.command,
                "target": self.path,
                "path": path,
                "query": query,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(body).decode(),
                "connection": conn.number,
                "tls": conn.tls,
            })
            delay = self.state.switches.get("delay_ms") or 0
        if delay > 0:
            # A site far away: each request waits on its own, so that
            # requests on several connections wait at the same time.
            time.sleep(delay / 1000)
        if path.startswith(CHAIN_PREFIX):
            self.chain(path, query, body)
            return
        with self.state.lock:
            context = self.state.switches["context_path"]
        if context:
            # Only the context path leads to Jira; the proxy in front of it
            # answers anything else itself.
            if not path.startswith(context + "/"):
                self.reply(404, PROXY_NOT_FOUND_HTML, "text/html")
                return
            path = path[len(context):]
        with self.state.lock:
            rule = self.state.take_fault(self.command, path, query)
        if rule is not None and self.fault(rule, self.path, path, query, body):
            return
        self.site(path, query, body)

    # ---- faults --------------------------------------------------------------

    def fault(self, rule, target, path, query, body):
        """Carries out a fault rule; False when the request goes on normally."""
        withheld = None
        if rule.get("apply_first"):
            # The site carries the request out now; its answer waits for the
            # rule's delay and action.
            self.withhold, self.withheld = True, None
            try:
                self.site(path, query, body)
            finally:
                self.withhold = False
            withheld = self.withheld
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if withheld is not None and rule.get("action") == "pass":
            self.reply(*withheld)
            return True
        if rule.get("page"):
            page = {"login": LOGIN_PAGE_HTML, "maintenance": MAINTENANCE_PAGE_HTML}[rule["page"]]
            self.reply(int(rule.get("status", 200)), page, HTML_TYPE, rule.get("headers"), rule.get("reason"))
            return True
        status = int(rule.get("status", 302 if ("redirect" in rule or "redirect_chain" in rule) else 500))
        if "redirect_chain" in rule:
            hops = int(rule["redirect_chain"])
            # The first of the N redirects; /_sandbox/chain/ gives the others.
            location = f"{CHAIN_PREFIX}{hops - 1}/{status}{target}"
            self.reply(status, b"", None, {"Location": location})
            return True
        if "redirect" in rule:
            self.reply(status, b"", None, {"Location": rule["redirect"]})
            return True
        if rule.get("action") == "huge":
            self.huge_body(int(rule.get("status", 200)), int(rule["size"]),
                           rule.get("content_type", JSON_TYPE), float(rule.get("chunk_delay", 0)))
            return True
        if rule.get("action") == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        body = rule.get("body", "")
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False)
        body = body.encode()
        if rule.get("action") in ("truncate", "reset"):
            self.send_response(status)
            self.send_header("Content-Type", rule.get("content_type", JSON_TYPE))
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            if rule["action"] == "reset":
                # Linger 0: close() sends RST instead of FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if rule.get("action") == "pass":
            return False
        self.reply(status, body, rule.get("content_type", JSON_TYPE), rule.get("headers"),
                   rule.get("reason"))
        return True

    def huge_body(self, status, size, content_type, chunk_delay):
        """A body of `size` bytes sent in 64 KiB pieces, never held whole; a
        client that stops reading ends it."""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b'{"padding":"' + b"x" * (65536 - 12)
        sent = 0
        try:
            while sent < size:
                chunk = piece[:min(len(piece), size - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
                if chunk_delay:
                    time.sleep(chunk_delay)
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def chain(self, path, query, body):
        # /_sandbox/chain/<hops left>/<status>/<original target>
        m = re.match(r"^/_sandbox/chain/(\d+)/(\d+)(/.*)$", path)
        if not m:
            self.reply_json(404, {"errorMessages": ["bad chain address"], "errors": {}})
            return
        left, status, original = int(m.group(1)), int(m.group(2)), m.group(3)
        target = original + (f"?{query}" if query else "")
        if left > 0:
            self.reply(status, b"", None, {"Location": f"{CHAIN_PREFIX}{left - 1}/{status}{target}"})
            return
        self.site(original, query, body)

    # ---- the Jira site -------------------------------------------------------

    def caller(self):
        """"admin", "user" (a token without administrator rights), "anonymous"
        (no credentials where a token is wanted) or "refused" (unknown token)."""
        sent = self.headers.get("Authorization")
        with self.state.lock:
            tokens = dict(self.state.tokens)
        if sent is not None and sent.startswith("Bearer ") and sent[7:] in tokens:
            return "admin" if tokens[sent[7:]] else "user"
        if self.server.token is None:
            return "admin"
        return "anonymous" if sent is None else "refused"

    def site(self, path, query, body):
        with self.state.lock:
            switches = dict(self.state.switches)
        if path == LOGIN_PAGE:
            self.reply(200, LOGIN_PAGE_HTML, HTML_TYPE)
            return
        if switches["login_redirect"] and path.startswith("/rest/"):
            # A single sign-on layer in front of Jira sends every call to its login page.
            target = path + (f"?{query}" if query else "")
            location = (f"{self.site_base()}{LOGIN_PAGE}?permissionViolation=true"
                        f"&os_destination={urllib.parse.quote(target, safe='')}")
            self.reply(302, b"", HTML_TYPE, {"Location": location})
            return
        caller = self.caller()
        if caller == "refused":
            # Jira's login layer, not its REST layer, turns a bad token away.
            self.reply(401, UNAUTHORIZED_PAGE, HTML_TYPE,
                       {"X-Seraph-LoginReason": "AUTHENTICATED_FAILED"})
            return
        if path == "/rest/api/2/serverInfo" and self.command == "GET":
            # Open to anonymous callers, as in Jira.
            self.reply_json(200, self.server_info(switches["version"]))
            return
        if caller == "anonymous":
            self.reply_json(401, {"errorMessages": [NOT_AUTHENTICATED], "errors": {}})
            return
        self.limit_headers = {}
        with self.state.lock:
            bucket = self.state.bucket
            if bucket is not None:
                allowed, remaining, wait = bucket.take()
                self.limit_headers = bucket.headers(remaining)
        if bucket is not None and not allowed:
            self.reply(429, {"errorMessages": ["Rate limit exceeded."], "errors": {}}, JSON_TYPE,
                       dict(self.limit_headers, **{"Retry-After": str(wait)}))
            return
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        first = lambda key: params.get(key, [""])[0]  # noqa: E731
        named = first("username") or first("key")
        admin = caller == "admin"
        version = version_numbers(switches["version"])
        foreign = switches["foreign_record"]
        if foreign is not None and path == "/rest/api/2/user" and self.command in ("GET", "PUT") and named:
            # A cache that ignores the query string: one user's record for
            # every login, and the PUT never reaches Jira.
            self.foreign_user(foreign)
        elif path == "/rest/api/2/myself" and self.command == "GET":
            self.myself(admin)
        elif path == "/rest/api/2/user" and self.command == "GET":
            self.get_user(named, "groups" in first("expand").split(","))
        elif path == "/rest/api/2/user" and self.command == "POST":
            self.create_user(body, admin, switches)
        elif path == "/rest/api/2/user" and self.command == "PUT":
            self.update_user(named, body, admin, switches)
        elif path == "/rest/api/2/group/user" and self.command == "POST":
            self.add_member(first("groupname"), body, admin, switches)
        elif path == "/rest/api/2/user/list" and self.command == "GET" and version >= (10, 3, 0):
            self.list_users(first("cursor"), first("maxResults"))
        elif path == "/rest/api/2/user/search" and self.command == "GET":
            self.search_users(params, version)
        elif path == "/rest/api/2/group/member" and self.command == "GET":
            self.group_members(params)
        elif path == "/rest/api/2/applicationrole" and self.command == "GET":
            self.application_roles(admin, switches)
        elif (path.startswith(SESSION_PREFIX) and self.command == "DELETE" and version >= (9, 11, 0)
              and len(path) > len(SESSION_PREFIX)):
            self.end_sessions(urllib.parse.unquote(path[len(SESSION_PREFIX):]), admin)
        else:
            # Jira's answer to a REST resource it does not have (in this version).
            self.reply(404, DEAD_LINK_PAGE, HTML_TYPE)

    def site_base(self):
        """The site's address as Jira's settings give it: the context path included."""
        with self.state.lock:
            return self.server.base_url + self.state.switches["context_path"]

    def server_info(self, version):
        numbers = [int(n) for n in version.split(".")]
        return {"baseUrl": self.site_base(), "version": version,
                "versionNumbers": (numbers + [0, 0, 0])[:3], "deploymentType": "DataCenter",
                "buildNumber": numbers[0] * 100000 + (numbers + [0])[1] * 1000,
                "buildDate": "2023-11-21T00:00:00.000+0000",
                "serverTime": time.strftime("%Y-%m-%dT%H:%M:%S.000+0000", time.gmtime()),
                "scmInfo": "0" * 40, "serverTitle": "Jira"}

    def myself(self, admin):
        sent = self.headers.get("Authorization") or ""
        with self.state.lock:
            name = self.state.token_names.get(sent[7:]) if sent.startswith("Bearer ") else None
        name = lower(name or ("admin" if admin else "jira-user"))
        record = {"name": name, "emailAddress": f"{name}@example.com", "displayName": name, "active": True}
        self.site_json(200, self.user_json(record, []))

    def foreign_user(self, name):
        with self.state.lock:
            record = self.state.users.get(lower(name))
            record = dict(record) if record else {"name": lower(name), "emailAddress": f"{lower(name)}@example.com",
                                                  "displayName": name, "active": False}
            groups = self.state.groups_of(lower(name))
        self.site_json(200, self.user_json(record, groups, True))

    def site_json(self, status, obj):
        self.reply(status, obj, JSON_TYPE, getattr(self, "limit_headers", None))

    @staticmethod
    def refusal(messages=(), errors=None):
        return {"errorMessages": list(messages), "errors": errors or {}}

    def group_json(self, name):
        return {"name": name,
                "self": f"{self.site_base()}/rest/api/2/group?groupname={urllib.parse.quote(name)}"}

    def user_json(self, record, groups, expand_groups=False):
        base = self.site_base()
        name = record["name"]
        out = {
            "self": f"{base}/rest/api/2/user?username={urllib.parse.quote(name)}",
            "key": name,
            "name": name,
            "emailAddress": record["emailAddress"],
            "avatarUrls": {size: f"{base}/secure/useravatar?size={label}&avatarId=10122"
                           for size, label in (("48x48", "large"), ("24x24", "small"),
                                               ("16x16", "xsmall"), ("32x32", "medium"))},
            "displayName": record["displayName"],
            "active": record["active"],
            "deleted": False,
            "timeZone": "UTC",
            "locale": "en_US",
            "groups": {"size": len(groups),
                       "items": [self.group_json(g) for g in groups] if expand_groups else []},
            "applicationRoles": {"size": 1, "items": []},
            "expand": "groups,applicationRoles",
        }
        return out

    @staticmethod
    def no_user(name):
        return {"errorMessages": [f"The user named '{name}' does not exist"], "errors": {}}

    def decode(self, body):
        try:
            data = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            self.site_json(400, self.refusal([f"Unexpected character in the request body: {e}"]))
            return None
        if not isinstance(data, dict):
            self.site_json(400, self.refusal(["The request body must be a JSON object."]))
            return None
        return data

    def get_user(self, name, expand_groups):
        if not name:
            self.site_json(404, self.refusal([NO_USER_PARAMETER]))
            return
        with self.state.lock:
            record = self.state.users.get(lower(name))
            record = dict(record) if record else None
            groups = self.state.groups_of(lower(name))
        if record is None:
            self.site_json(404, self.no_user(name))
        else:
            self.site_json(200, self.user_json(record, groups, expand_groups))

    @staticmethod
    def field_errors(data, creating):
        """Jira's checks of a user's fields: {field: text}, empty when all pass."""
        errors = {}
        if creating:
            name = data.get("name")
            if not isinstance(name, str) or not name:
                errors["username"] = USERNAME_REQUIRED
            elif any(c in name for c in "<>&"):
                errors["username"] = USERNAME_CHARACTERS
            elif len(name) > MAX_LENGTH:
                errors["username"] = USERNAME_TOO_LONG
        if creating or "displayName" in data:
            full = data.get("displayName")
            if not isinstance(full, str) or not full.strip():
                errors["fullname"] = FULLNAME_REQUIRED
            elif len(full) > MAX_LENGTH:
                errors["fullname"] = FULLNAME_TOO_LONG
        if creating or "emailAddress" in data:
            mail = data.get("emailAddress")
            if not isinstance(mail, str) or not EMAIL.match(mail):
                errors["email"] = EMAIL_INVALID
            elif len(mail) > MAX_LENGTH:
                errors["email"] = EMAIL_TOO_LONG
        return errors

    def create_user(self, body, admin, switches):
        data = self.decode(body)
        if data is None:
            return
        if not admin:
            self.site_json(403, self.refusal(["You do not have the permission to create users."]))
            return
        if switches["read_only"]:
            self.site_json(400, self.refusal(["Cannot add user, all the user directories are read-only."]))
            return
        errors = self.field_errors(data, creating=True)
        with self.state.lock:
            if "username" not in errors and lower(data["name"]) in self.state.users:
                errors["username"] = USERNAME_TAKEN
            if not errors:
                # At the licence's limit Jira still creates the user, without
                # the application: the user exists but cannot log in.
                wants = SOFTWARE in (data.get("applicationKeys") or [])
                seats = switches["seats"]
                licensed = wants and (seats is None or self.state.seats_used() < int(seats))
                self.state.add_user({"name": data["name"], "emailAddress": data["emailAddress"],
                                     "displayName": data["displayName"],
                                     "active": data.get("active", True) is not False,
                                     "software": licensed})
                name = lower(data["name"])
                record = dict(self.state.users[name])
                if string_boolean(data.get("notification")):
                    self.state.notified.append(name)
        if errors:
            self.site_json(400, self.refusal(errors=errors))
            return
        self.site_json(201, self.user_json(record, []))

    def update_user(self, name, body, admin, switches):
        data = self.decode(body)
        if data is None:
            return
        if not name:
            self.site_json(404, self.refusal([NO_USER_PARAMETER]))
            return
        if not admin:
            self.site_json(403, self.refusal(["You do not have the permission to update users."]))
            return
        with self.state.lock:
            record = self.state.users.get(lower(name))
            groups = self.state.groups_of(lower(name))
        if record is None:
            self.site_json(404, self.no_user(name))
            return
        if switches["read_only"]:
            self.site_json(400, self.refusal(["Cannot edit user, the user directory is read-only."]))
            return
        errors = self.field_errors(data, creating=False)
        if errors:
            self.site_json(400, self.refusal(errors=errors))
            return
        with self.state.lock:
            for key in ("emailAddress", "displayName"):
                if key in data:
                    record[key] = data[key]
                    self.state.index = None
            # Jira before 8.3 does not know `active` here and leaves the account as it was.
            if "active" in data and not switches["jira_before_8_3"]:
                record["active"] = bool(data["active"])
            record = dict(record)
        self.site_json(200, self.user_json(record, groups))

    def add_member(self, group, body, admin, switches):
        data = self.decode(body)
        if data is None:
            return
        if not admin:
            self.site_json(403, self.refusal(["You do not have the permission to edit group memberships."]))
            return
        if not group:
            self.site_json(400, self.refusal(["Group name must not be empty."]))
            return
        user = data.get("name") if isinstance(data.get("name"), str) else ""
        key = lower(group)
        with self.state.lock:
            if key not in self.state.groups:
                outcome = "no group"
            elif lower(user) not in self.state.users:
                outcome = "no user"
            elif switches["read_only"]:
                outcome = "read-only"
            elif lower(user) in self.state.groups[key]:
                outcome = "member"
            else:
                outcome = "ok"
                members = self.state.groups[key]
                members.append(lower(user))
                size = len(members)
        if outcome == "no group":
            self.site_json(404, self.refusal([f"No group with name '{group}' exists."]))
        elif outcome == "no user":
            self.site_json(404, self.no_user(user))
        elif outcome == "read-only":
            self.site_json(400, self.refusal(
                [f"Cannot add user '{user}' to group '{group}': the user directory is read-only."]))
        elif outcome == "member":
            self.site_json(400, self.refusal(
                [f"Cannot add user. '{lower(user)}' already belongs to the group '{key}'."]))
        else:
            self.site_json(201, dict(self.group_json(key), **{
                "users": {"size": size, "items": [], "max-results": 50, "start-index": 0, "end-index": 0},
                "expand": "users",
            }))

    def list_users(self, cursor, max_results):
        """Jira 10.3's streaming listing: pages of up to 2000 users, active and
        inactive, with `nextCursor` and `isLast`; never 404, a stale cursor
        goes on after the name it holds."""
        try:
            after = base64.urlsafe_b64decode(cursor.encode()).decode() if cursor else None
        except (ValueError, UnicodeDecodeError):
            self.site_json(400, self.refusal(["The cursor is not valid."]))
            return
        size = page_size(max_results, LIST_PAGE, LIST_PAGE)
        with self.state.lock:
            names = sorted(self.state.users)
            import bisect
            start = bisect.bisect_right(names, after) if after is not None else 0
            chosen = names[start:start + size]
            records = [dict(self.state.users[n]) for n in chosen]
        last = start + size >= len(names)
        page = {"values": [self.user_json(r, []) for r in records], "isLast": last}
        if not last:
            page["nextCursor"] = base64.urlsafe_b64encode(chosen[-1].encode()).decode()
        self.site_json(200, page)

    def search_users(self, params, version):
        """/user/search: users whose name, e-mail address or a word of the
        display name begins with `username`; only the first 1000 (Jira 9) or
        100 (Jira 10.0 to 10.2) matches can be reached at all."""
        first = lambda key, default="": params.get(key, [default])[0]  # noqa: E731
        if "username" not in params:
            self.site_json(400, self.refusal(["The username query parameter was not provided"]))
            return
        active = first("includeActive", "true").lower() != "false"
        inactive = first("includeInactive", "false").lower() == "true"
        cap = search_cap(version)
        size = page_size(first("maxResults"), 50, cap)
        try:
            start = max(0, int(first("startAt", "0") or 0))
        except ValueError:
            start = 0
        with self.state.lock:
            found = [self.state.users[n] for n in self.state.search(first("username"))]
            found = [dict(u) for u in found if (u["active"] and active) or (not u["active"] and inactive)]
        reachable = found[:cap]
        self.site_json(200, [self.user_json(u, []) for u in reachable[start:start + size]])

    def group_members(self, params):
        """/group/member: a page of at most 50 members with `total` and `isLast`."""
        first = lambda key, default="": params.get(key, [default])[0]  # noqa: E731
        group = first("groupname")
        inactive = first("includeInactiveUsers", "false").lower() == "true"
        size = page_size(first("maxResults"), MEMBER_PAGE, MEMBER_PAGE)
        try:
            start = max(0, int(first("startAt", "0") or 0))
        except ValueError:
            start = 0
        with self.state.lock:
            members = self.state.groups.get(lower(group))
            if members is not None:
                records = [dict(self.state.users[m]) for m in members if m in self.state.users]
        if members is None:
            self.site_json(404, self.refusal([f"No group with name '{group}' exists."]))
            return
        records = [r for r in records if r["active"] or inactive]
        chosen = records[start:start + size]
        self.site_json(200, {
            "self": f"{self.server.base_url}/rest/api/2/group/member?groupname={urllib.parse.quote(lower(group))}"
                    f"&includeInactiveUsers={str(inactive).lower()}&startAt={start}&maxResults={size}",
            "maxResults": size, "startAt": start, "total": len(records),
            "isLast": start + size >= len(records),
            "values": [self.user_json(r, []) for r in chosen]})

    def application_roles(self, admin, switches):
        """/applicationrole: Jira Core without a limit, and Jira Software with
        the licence's seats; inactive users use none."""
        if not admin:
            self.site_json(403, self.refusal(["You do not have the permission to see application roles."]))
            return
        with self.state.lock:
            used = self.state.seats_used()
            everyone = sum(1 for u in self.state.users.values() if u["active"])
        seats = switches["seats"]
        unlimited = seats is None
        def role(key, name, group, count, number):
            free = number is None
            return {"key": key, "groups": [group], "name": name, "defaultGroups": [group],
                    "selectedByDefault": False, "defined": True,
                    "numberOfSeats": -1 if free else number,
                    "remainingSeats": -1 if free else number - count,
                    "userCount": count, "userCountDescription": f"{count} users",
                    "hasUnlimitedSeats": free, "platform": key == "jira-core"}
        self.site_json(200, [role("jira-core", "Jira Core", "jira-core-users", everyone, None),
                             role(SOFTWARE, "Jira Software", "jira-software-users", used,
                                  None if unlimited else int(seats))])

    def end_sessions(self, name, admin):
        """DELETE /user/session/NAME (Jira 9.11 and later): 204, the user's
        sessions ended on every node."""
        if not admin:
            self.site_json(403, self.refusal(["You do not have the permission to end user sessions."]))
            return
        with self.state.lock:
            known = lower(name) in self.state.users
            if known:
                self.state.sessions_ended.append(lower(name))
        if not known:
            self.site_json(404, self.no_user(name))
            return
        self.reply(204, b"", None, getattr(self, "limit_headers", None))

    # ---- the control API -----------------------------------------------------

    def control(self, path, body):
        try:
            data = json.loads(body.decode("utf-8")) if body else None
        except ValueError as e:
            self.reply_json(400, {"error": f"bad JSON: {e}"})
            return
        st = self.state
        if path == "/_sandbox/state" and self.command == "GET":
            with st.lock:
                snapshot = json.dumps(st.snapshot(), ensure_ascii=False)
            self.reply(200, snapshot, "application/json")
            return
        with st.lock:
            if path == "/_sandbox/users" and self.command == "POST":
                for u in data if isinstance(data, list) else [data]:
                    st.add_user(u)
            elif path == "/_sandbox/groups" and self.command == "POST":
                names = data.get("groups", []) if isinstance(data, dict) else data
                for g in names:
                    st.groups.setdefault(lower(g), [])
            elif path == "/_sandbox/switches" and self.command == "POST":
                try:
                    st.set_switches(data or {})
                except (ValueError, KeyError, TypeError) as e:
                    self.reply_json(400, {"error": f"bad switches: {e}"})
                    return
            elif path == "/_sandbox/seed" and self.command == "POST":
                data = data or {}
                for u in seed_users(int(data.get("users", 0)), int(data.get("inactive_every", 0)),
                                    data.get("groups", [])):
                    st.add_user(u, fresh=u["name"] not in st.users)
            elif path == "/_sandbox/tokens" and self.command == "POST":
                for t in data if isinstance(data, list) else [data]:
                    st.tokens[t["token"]] = bool(t.get("admin", False))
                    if t.get("name"):
                        st.token_names[t["token"]] = t["name"]
            elif path == "/_sandbox/faults" and self.command == "POST":
                st.faults.extend(data if isinstance(data, list) else [data])
            elif path == "/_sandbox/faults" and self.command == "DELETE":
                st.faults = []
            elif path == "/_sandbox/requests" and self.command == "DELETE":
                st.requests = []
            elif path == "/_sandbox/reset" and self.command == "POST":
                st.reset()
            else:
                self.reply_json(404, {"error": f"no control endpoint {self.command} {path}"})
                return
        self.reply_json(200, {"ok": True})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, token, tls_context):
        self.state = state
        self.token = token
        self.tls_context = tls_context
        self.base_url = ""
        self._connections = {}
        self._numbers = 0
        self._numbers_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        # Headers and body go out in separate writes: without this, Nagle and
        # the peer's delayed ACK hold every answer back by some 40 ms.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.state.lock:
            self.state.raw_connections += 1
        return sock, addr

    def finish_request(self, request, client_address):
        with self._numbers_lock:
            self._numbers += 1
            number = self._numbers
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                with self.state.lock:
                    self.state.failed_handshakes += 1
                return
            with self.state.lock:
                self.state.raw_handshakes += 1
        self._connections[threading.get_ident()] = Connection(number, self.tls_context is not None)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            self._connections.pop(threading.get_ident(), None)
            try:
                request.close()
            except OSError:
                pass

    def connection_of(self, handler):
        return self._connections.setdefault(threading.get_ident(), Connection(0, False))

    def handle_error(self, request, client_address):
        pass  # a client that drops its connection is not our concern


def make_certificate(directory, host_name):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    san = "subjectAltName=IP:127.0.0.1,DNS:localhost"
    if host_name not in ("127.0.0.1", "localhost"):
        san += f",DNS:{host_name}"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={host_name}",
                    "-addext", san],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--https", action="store_true")
    ap.add_argument("--host-name", default="127.0.0.1",
                    help="host name used in the printed address (the server binds 127.0.0.1)")
    ap.add_argument("--token", default=None, help="the administrator's token: with it, only known tokens are accepted "
                         "('Authorization: Bearer TOKEN')")
    ap.add_argument("--user-token", action="append", default=[], metavar="TOKEN",
                    help="also accept TOKEN, as a user without administrator rights (repeatable)")
    ap.add_argument("--users", default=None, help="JSON file: a list of users to seed")
    ap.add_argument("--groups", default="", help="comma-separated groups that exist from the start")
    ap.add_argument("--rate-limit", type=int, default=None, metavar="N",
                    help="answer 429 once N requests came faster than one every --rate-every seconds")
    ap.add_argument("--rate-every", type=float, default=1.0, metavar="SECONDS",
                    help="with --rate-limit: the time in which one more request is allowed (default 1)")
    ap.add_argument("--jira-before-8-3", action="store_true",
                    help="answer as Jira older than 8.3: an update ignores `active`")
    ap.add_argument("--read-only", action="store_true",
                    help="the user directory is read-only: create, update and membership are refused")
    ap.add_argument("--login-redirect", action="store_true",
                    help="send every REST call to a login page with 302, as a single sign-on layer does")
    ap.add_argument("--version", default=DEFAULT_VERSION, dest="jira_version", metavar="VERSION",
                    help=f"answer as this Jira version: serverInfo, /user/list from 10.3, the search caps, "
                         f"/user/session from 9.11 (default {DEFAULT_VERSION})")
    ap.add_argument("--context-path", default="", metavar="PATH",
                    help="serve the site under PATH (e.g. /jira); anything else meets a proxy's HTML 404")
    ap.add_argument("--seats", type=int, default=None, metavar="N",
                    help="the jira-software licence has N seats (default: unlimited)")
    ap.add_argument("--seed-users", type=int, default=0, metavar="N",
                    help="start with N generated users (for listings and benchmarks)")
    ap.add_argument("--seed-inactive-every", type=int, default=0, metavar="K",
                    help="with --seed-users: every K-th generated user is inactive")
    ap.add_argument("--delay-ms", type=int, default=0, metavar="D",
                    help="answer every site request D milliseconds late, as a distant or slow site does")
    ap.add_argument("--exit-with-stdin", action="store_true",
                    help="exit when standard input reaches its end (the process that started it has gone)")
    args = ap.parse_args()
    if args.rate_limit is not None and args.rate_limit < 1:
        ap.error("--rate-limit must be at least 1")
    if args.delay_ms < 0:
        ap.error("--delay-ms must not be negative")

    users = []
    if args.users:
        with open(args.users, encoding="utf-8") as f:
            loaded = json.load(f)
        users = list(loaded.values()) if isinstance(loaded, dict) else loaded
    users += seed_users(args.seed_users, args.seed_inactive_every)
    groups = [g for g in args.groups.split(",") if g] if args.groups else []
    switches = {
        "rate_limit": ({"max": args.rate_limit, "every": args.rate_every}
                       if args.rate_limit is not None else None),
        "jira_before_8_3": args.jira_before_8_3,
        "read_only": args.read_only,
        "login_redirect": args.login_redirect,
        "version": args.jira_version,
        "context_path": args.context_path,
        "seats": args.seats,
        "delay_ms": args.delay_ms,
    }
    tokens = {t: False for t in args.user_token}
    if args.token is not None:
        tokens[args.token] = True
    try:
        state = State(users, groups, switches, tokens)
    except ValueError as e:
        ap.error(str(e))
    tmp = None
    context = None
    cert = None
    if args.https:
        tmp = tempfile.mkdtemp(prefix="jira-sandbox-")
        cert, key = make_certificate(tmp, args.host_name)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    server = Server(args.port, state, args.token, context)
    scheme = "https" if args.https else "http"
    server.base_url = f"{scheme}://{args.host_name}:{server.server_address[1]}"

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_with_stdin:
        def watch():
            # The raw descriptor: a buffered reader's lock would hold up the
            # interpreter's exit.
            while os.read(0, 4096):
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch, daemon=True).start()
    print(f"LISTENING {server.base_url}", flush=True)
    if cert:
        print(f"CERT {cert}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
