#!/usr/bin/python3
"""A small stand-in for a Jira Data Center site, for tests, the demo and benchmarks.

It serves the four REST calls staffsync makes (user lookup, create, update,
group membership) from an in-memory directory, records every request byte for
byte, counts TCP connections and TLS handshakes, and injects faults on demand.
The control API lives under /_sandbox/ and needs no token. Standard library only.

    sandbox.py --port 0 [--https] [--host-name 127.0.0.1] [--token T]
               [--users users.json] [--groups g1,g2]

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
JSON_TYPE = "application/json;charset=UTF-8"
CHAIN_PREFIX = "/_sandbox/chain/"


def user_record(data):
    return {
        "name": data["name"],
        "emailAddress": data.get("emailAddress", ""),
        "displayName": data.get("displayName", ""),
        "active": bool(data.get("active", True)),
    }


class State:
    """Everything the sandbox knows; one lock guards it all."""

    def __init__(self, initial_users, initial_groups):
        self.lock = threading.Lock()
        self.initial_users = initial_users
        self.initial_groups = initial_groups
        self.reset()

    def reset(self):
        self.users = {}
        self.groups = {g: [] for g in self.initial_groups}
        for u in self.initial_users:
            self.add_user(u)
        self.requests = []
        self.faults = []
        self.connections = 0       # connections that carried a site request
        self.handshakes = 0        # TLS handshakes of those connections
        self.raw_connections = 0   # every accepted connection, control API included
        self.raw_handshakes = 0    # every completed TLS handshake
        self.failed_handshakes = 0

    def add_user(self, data):
        record = user_record(data)
        self.users[record["name"]] = record
        for g in data.get("groups", []):
            members = self.groups.setdefault(g, [])
            if record["name"] not in members:
                members.append(record["name"])

    def snapshot(self):
        return {
            "users": self.users,
            "groups": self.groups,
            "requests": self.requests,
            "faults": self.faults,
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
        if path.startswith(CHAIN_PREFIX):
            self.chain(path, query, body)
            return
        with self.state.lock:
            rule = self.state.take_fault(self.command, path, query)
        if rule is not None and self.fault(rule, self.path):
            return
        self.site(path, query, body)

    # ---- faults --------------------------------------------------------------

    def fault(self, rule, target):
        """Carries out a fault rule; False when the request goes on normally."""
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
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

    def authorised(self):
        token = self.server.token
        if token is None:
            return True
        return self.headers.get("Authorization") == f"Bearer {token}"

    def site(self, path, query, body):
        if not self.authorised():
            self.reply_json(401, {"errorMessages": [NOT_AUTHENTICATED], "errors": {}})
            return
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        first = lambda key: params.get(key, [None])[0]  # noqa: E731
        if path == "/rest/api/2/user" and self.command == "GET":
            self.get_user(first("accountId") or first("username") or first("key") or "")
        elif path == "/rest/api/2/user" and self.command == "POST":
            self.create_user(body)
        elif path == "/rest/api/2/user" and self.command == "PUT":
            self.update_user(first("username") or first("key") or "", body)
        elif path == "/rest/api/2/group/user" and self.command == "POST":
            self.add_member(first("groupname") or "", body)
        else:
            page = ("<html><head><title>Oops, you've found a dead link.</title></head>"
                    "<body><h1>Oops, you've found a dead link.</h1></body></html>")
            self.reply(404, page, "text/html;charset=UTF-8")

    def user_json(self, record):
        out = dict(record)
        out["self"] = f"{self.server.base_url}/rest/api/2/user?username={urllib.parse.quote(record['name'])}"
        out["key"] = record["name"]
        return out

    @staticmethod
    def no_user(name):
        return {"errorMessages": [f"The user named '{name}' does not exist"], "errors": {}}

    def decode(self, body):
        try:
            data = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            self.reply_json(400, {"errorMessages": [f"Unexpected character in the request body: {e}"],
                                  "errors": {}})
            return None
        if not isinstance(data, dict):
            self.reply_json(400, {"errorMessages": ["The request body must be a JSON object."],
                                  "errors": {}})
            return None
        return data

    def get_user(self, name):
        with self.state.lock:
            record = self.state.users.get(name)
            record = dict(record) if record else None
        if record is None:
            self.reply_json(404, self.no_user(name))
        else:
            self.reply_json(200, self.user_json(record))

    def create_user(self, body):
        data = self.decode(body)
        if data is None:
            return
        name = data.get("name") or ""
        if not name:
            self.reply_json(400, {"errorMessages": [], "errors": {"username": "You must specify a username."}})
            return
        with self.state.lock:
            if name in self.state.users:
                exists = True
            else:
                exists = False
                self.state.add_user(data)
                record = dict(self.state.users[name])
        if exists:
            self.reply_json(400, {"errorMessages": [],
                                  "errors": {"username": "A user with that username already exists."}})
            return
        self.reply_json(201, self.user_json(record))

    def update_user(self, name, body):
        data = self.decode(body)
        if data is None:
            return
        with self.state.lock:
            record = self.state.users.get(name)
            if record is not None:
                for key in ("emailAddress", "displayName"):
                    if key in data:
                        record[key] = data[key]
                if "active" in data:
                    record["active"] = bool(data["active"])
                record = dict(record)
        if record is None:
            self.reply_json(404, self.no_user(name))
        else:
            self.reply_json(200, self.user_json(record))

    def add_member(self, group, body):
        data = self.decode(body)
        if data is None:
            return
        user = data.get("name") or ""
        with self.state.lock:
            if group not in self.state.groups:
                outcome = "no group"
            elif user not in self.state.users:
                outcome = "no user"
            else:
                outcome = "ok"
                members = self.state.groups[group]
                if user not in members:
                    members.append(user)
                size = len(members)
        if outcome == "no group":
            self.reply_json(404, {"errorMessages": [f"No group with name '{group}' exists."], "errors": {}})
        elif outcome == "no user":
            self.reply_json(404, self.no_user(user))
        else:
            self.reply_json(201, {
                "name": group,
                "self": f"{self.server.base_url}/rest/api/2/group?groupname={urllib.parse.quote(group)}",
                "users": {"size": size, "items": [], "max-results": 50, "start-index": 0, "end-index": 0},
                "expand": "users",
            })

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
                    st.groups.setdefault(g, [])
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
    ap.add_argument("--token", default=None, help="accept only 'Authorization: Bearer TOKEN'")
    ap.add_argument("--users", default=None, help="JSON file: a list of users to seed")
    ap.add_argument("--groups", default="", help="comma-separated groups that exist from the start")
    args = ap.parse_args()

    users = []
    if args.users:
        with open(args.users, encoding="utf-8") as f:
            loaded = json.load(f)
        users = list(loaded.values()) if isinstance(loaded, dict) else loaded
    groups = [g for g in args.groups.split(",") if g] if args.groups else []
    state = State(users, groups)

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
