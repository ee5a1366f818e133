"""Start and drive the Jira sandbox (tools/jira-sandbox/sandbox.py) from a test.

    from sandbox import Sandbox, sandbox   # `sandbox` is a pytest fixture

    with Sandbox(token="t", groups=["jira-users"]) as jira:
        jira.seed_user("a.petrov", emailAddress="a@x.test", displayName="Петров Антон")
        jira.add_faults([{"method": "GET", "path": "^/rest/api/2/user$", "status": 500}])
        ... run staffsync with host=jira.url ...
        state = jira.state()   # users, groups, requests, connections, handshakes

The server listens on 127.0.0.1 on a free port and is stopped on exit.
"""
import json
import os
import pathlib
import ssl
import subprocess
import urllib.request

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
SANDBOX = SOURCE_DIR / "tools" / "jira-sandbox" / "sandbox.py"
PYTHON = "/usr/bin/python3"


class Sandbox:
    def __init__(self, https=False, token=None, groups=(), users=None, host_name="127.0.0.1",
                 user_tokens=(), options=()):
        """`user_tokens`: tokens of users without administrator rights; `options`:
        further command-line switches, e.g. ["--read-only"] or ["--rate-limit", "2"]."""
        self.https = https
        self.token = token
        self.user_tokens = list(user_tokens)
        self.options = [str(o) for o in options]
        self.groups = list(groups)
        self.users = users
        self.host_name = host_name
        self.url = None
        self.cert_path = None
        self.port = None
        self._proc = None
        self._users_file = None

    # ---- lifecycle -----------------------------------------------------------

    def start(self):
        cmd = [PYTHON, "-u", str(SANDBOX), "--port", "0", "--host-name", self.host_name]
        if self.https:
            cmd.append("--https")
        if self.token is not None:
            cmd += ["--token", self.token]
        for t in self.user_tokens:
            cmd += ["--user-token", t]
        if self.groups:
            cmd += ["--groups", ",".join(self.groups)]
        cmd += self.options
        if self.users:
            import tempfile
            fd, self._users_file = tempfile.mkstemp(suffix=".json", prefix="sandbox-users-")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self.users, f, ensure_ascii=False)
            cmd += ["--users", self._users_file]
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self._proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, env=env, text=True)
        for _ in range(2 if self.https else 1):
            line = self._proc.stdout.readline()
            if line.startswith("LISTENING "):
                self.url = line.split(" ", 1)[1].strip()
            elif line.startswith("CERT "):
                self.cert_path = line.split(" ", 1)[1].strip()
            else:
                self.stop()
                raise RuntimeError(f"sandbox did not start: {line!r}")
        self.port = int(self.url.rsplit(":", 1)[1])
        return self

    def stop(self):
        if self._proc is not None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            for stream in (self._proc.stdout, self._proc.stderr):
                if stream:
                    stream.close()
            self._proc = None
        if self._users_file:
            os.unlink(self._users_file)
            self._users_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- the control API -----------------------------------------------------

    def _call(self, method, path, data=None):
        handlers = [urllib.request.ProxyHandler({})]
        if self.https:
            ctx = ssl.create_default_context(cafile=self.cert_path)
            handlers.append(urllib.request.HTTPSHandler(context=ctx))
        opener = urllib.request.build_opener(*handlers)
        body = None if data is None else json.dumps(data, ensure_ascii=False).encode()
        req = urllib.request.Request(self.url + path, data=body, method=method,
                                     headers={"Content-Type": "application/json"})
        with opener.open(req, timeout=30) as resp:
            return json.loads(resp.read().decode("utf-8"))

    def state(self):
        """{"users": {name: {name, emailAddress, displayName, active}},
        "groups": {group: [members]}, "requests": [...], "connections": N,
        "handshakes": N, ...} (see tools/jira-sandbox/README.md)."""
        return self._call("GET", "/_sandbox/state")

    def requests(self):
        return self.state()["requests"]

    def seed_user(self, name, emailAddress="", displayName="", active=True, groups=()):
        self._call("POST", "/_sandbox/users", {"name": name, "emailAddress": emailAddress,
                                               "displayName": displayName, "active": active,
                                               "groups": list(groups)})

    def add_groups(self, *names):
        if len(names) == 1 and not isinstance(names[0], str):
            names = tuple(names[0])
        self._call("POST", "/_sandbox/groups", list(names))

    def add_faults(self, rules):
        self._call("POST", "/_sandbox/faults", list(rules))

    def set_switches(self, **switches):
        """rate_limit={"max": N, "every": S} or None, jira_before_8_3, read_only,
        login_redirect, version="9.12.2", context_path="/jira", seats=N or None, delay_ms=D,
        foreign_record="someone.else" (see tools/jira-sandbox/README.md)."""
        self._call("POST", "/_sandbox/switches", switches)

    def add_token(self, token, admin=False, name=None):
        """`name`: the account GET /rest/api/2/myself answers with for it."""
        entry = {"token": token, "admin": admin}
        if name:
            entry["name"] = name
        self._call("POST", "/_sandbox/tokens", entry)

    def seed(self, users, inactive_every=0, groups=()):
        """Adds `users` generated users (see --seed-users)."""
        self._call("POST", "/_sandbox/seed", {"users": users, "inactive_every": inactive_every,
                                              "groups": list(groups)})

    def clear_faults(self):
        self._call("DELETE", "/_sandbox/faults")

    def clear_requests(self):
        self._call("DELETE", "/_sandbox/requests")

    def reset(self):
        self._call("POST", "/_sandbox/reset")


def directory(jira):
    """{login: (active, sorted groups)} of the sandbox's user directory."""
    state = jira.state()
    result = {name: (u["active"], []) for name, u in state["users"].items()}
    for group, members in state["groups"].items():
        for m in members:
            result[m][1].append(group)
    return {name: (active, sorted(groups)) for name, (active, groups) in result.items()}


def header(request, name):
    """The first value of header `name` in a recorded request, or None."""
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


@pytest.fixture
def sandbox():
    with Sandbox() as s:
        yield s


@pytest.fixture
def https_sandbox():
    with Sandbox(https=True) as s:
        yield s
