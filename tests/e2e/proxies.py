"""Forward proxies for the tests: Debian's squid and tinyproxy, each started
from a scratch configuration in a temporary folder, on a free loopback port,
for the life of a `with` block (and never longer than `lifetime` seconds).

A proxy that cannot start raises ProxyUnavailable with the reason, so that a
test can skip with a clear message.
"""
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import pathlib


class ProxyUnavailable(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _unprivileged():
    """(uid, gid, user, group) the proxy runs as when started by root."""
    user = pwd.getpwnam("nobody")
    try:
        group = grp.getgrnam("nogroup")
    except KeyError:
        group = grp.getgrgid(user.pw_gid)
    return user.pw_uid, group.gr_gid, user.pw_name, group.gr_name


class _Proxy:
    name = "proxy"
    binary = ""

    def __init__(self, idle_timeout=None, credentials=None, lifetime=120):
        self.idle_timeout = idle_timeout
        self.credentials = credentials  # (user, password) the proxy asks for
        self.lifetime = lifetime
        self.port = None
        self.proc = None
        self.dir = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def url_with(self, user, password):
        return f"http://{user}:{password}@127.0.0.1:{self.port}"

    def __enter__(self):
        if shutil.which(self.binary) is None:
            raise ProxyUnavailable(f"{self.name}: {self.binary} is not installed")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=f"staffsync-{self.name}-"))
        self.port = free_port()
        command = self._configure()
        if os.geteuid() == 0:
            uid, gid, _, _ = _unprivileged()
            os.chown(self.dir, uid, gid)
            for p in self.dir.iterdir():
                os.chown(p, uid, gid)
        self.log = open(self.dir / "stderr.log", "wb")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.started = time.monotonic()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    self._watchdog()
                    return self
            except OSError:
                time.sleep(0.1)
        reason = self._why()
        self.__exit__(None, None, None)
        raise ProxyUnavailable(f"{self.name} did not start: {reason}")

    def _drop_to(self, user_key, group_key):
        """The configuration lines that make a proxy started by root drop to
        an unprivileged user; none otherwise."""
        if os.geteuid() != 0:
            return []
        _, _, user, group = _unprivileged()
        return [f"{user_key} {user}", f"{group_key} {group}"]

    def _write(self, name, lines):
        path = self.dir / name
        path.write_text("\n".join(lines) + "\n")
        return str(path)

    def _watchdog(self):
        # Bounded lifetime even when a test hangs: the proxy's own session is
        # killed after `lifetime` seconds by a small sleeper.
        self.guard = subprocess.Popen(
            ["/bin/sh", "-c", f"sleep {int(self.lifetime)}; kill -KILL -{self.proc.pid} 2>/dev/null"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def _why(self):
        self.log.flush()
        texts = []
        for p in sorted(self.dir.glob("*.log")):
            try:
                texts.append(p.read_text(errors="replace")[-2000:])
            except OSError:
                pass
        return " | ".join(t.strip() for t in texts if t.strip()) or "no output"

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=5)
        guard = getattr(self, "guard", None)
        if guard is not None and guard.poll() is None:
            os.killpg(guard.pid, signal.SIGKILL)
            guard.wait(timeout=5)
        if getattr(self, "log", None):
            self.log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Squid(_Proxy):
    name = "squid"
    binary = "squid"

    def _configure(self):
        d = self.dir
        lines = [
            f"http_port 127.0.0.1:{self.port}",
            f"pid_filename {d}/squid.pid",
            f"access_log stdio:{d}/access.log",
            f"cache_log {d}/cache.log",
            "cache_store_log none",
            f"coredump_dir {d}",
            "cache deny all",
            "cache_mem 8 MB",
            "acl CONNECT method CONNECT",
            "shutdown_lifetime 0 seconds",
            "visible_hostname staffsync-test",
            "via off",
            "forwarded_for delete",
        ]
        lines += self._drop_to("cache_effective_user", "cache_effective_group")
        if self.credentials:
            user, password = self.credentials
            lines += [f"auth_param basic program /bin/sh -c 'while read u p; do if [ \"$u $p\" = \"{user} {password}\" ]; then echo OK; else echo ERR; fi; done'",
                      "auth_param basic realm staffsync-test",
                      "acl authenticated proxy_auth REQUIRED",
                      "http_access allow authenticated", ]
        else:
            lines.append("http_access allow localhost")
        lines.append("http_access deny all")
        if self.idle_timeout:
            lines.append(f"read_timeout {int(self.idle_timeout)} seconds")
        return ["squid", "-N", "-f", self._write("squid.conf", lines)]


class Tinyproxy(_Proxy):
    name = "tinyproxy"
    binary = "tinyproxy"

    def _configure(self):
        d = self.dir
        lines = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            f"Timeout {int(self.idle_timeout or 600)}",
            "MaxClients 20",
            "Allow 127.0.0.1",
            f"LogFile \"{d}/tinyproxy.log\"",
            f"PidFile \"{d}/tinyproxy.pid\"",
            "LogLevel Info",
            "DisableViaHeader Yes",
        ]
        lines += self._drop_to("User", "Group")
        if self.credentials:
            user, password = self.credentials
            lines.append(f"BasicAuth {user} {password}")
        return ["tinyproxy", "-d", "-c", self._write("tinyproxy.conf", lines)]


class LossyRelay:
    """A plain-http stand-in for whatever sits between staffsync and Jira (a
    load balancer, a proxy that closes connections): it relays each request
    to `upstream` ("127.0.0.1:PORT") and its answer back, keeping the client's
    connection open, except for the writes (POST, PUT) that `rules` pick:

        {"method": "POST", "path": "/rest/api/2/user", "mode": "drop", "times": 1}

    "drop": the request is read and the connection closed, nothing forwarded
    (Jira never sees it); "lose": the request is forwarded, Jira's answer read,
    and the connection closed without it (Jira carried it out, the answer is
    lost). `received` lists (method, target) of every request that came in.
    """

    def __init__(self, upstream, rules=()):
        import threading
        self.upstream = upstream
        self.rules = [dict(r) for r in rules]
        self.received = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=5)
        return False

    def _serve(self):
        import threading
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(client,), daemon=True).start()

    @staticmethod
    def _read_message(sock, buffered):
        """(head, body, rest) of one HTTP message, or None at the end."""
        data = buffered
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return head, rest[:length], rest[length:]

    def _mode(self, method, path):
        with self._lock:
            for rule in self.rules:
                if rule.get("method", method) != method or rule.get("path", path) != path:
                    continue
                if rule.get("times", 1) <= 0:
                    continue
                rule["times"] = rule.get("times", 1) - 1
                return rule["mode"]
        return None

    def _client(self, client):
        buffered = b""
        with client:
            while True:
                message = self._read_message(client, buffered)
                if message is None:
                    return
                head, body, buffered = message
                method, target = head.split(b" ")[:2]
                method, target = method.decode(), target.decode()
                with self._lock:
                    self.received.append((method, target))
                mode = self._mode(method, target.split("?")[0]) if method in ("POST", "PUT") else None
                if mode == "drop":
                    return
                host, port = self.upstream.split(":")
                with socket.create_connection((host, int(port)), timeout=30) as up:
                    up.sendall(head + b"\r\n\r\n" + body)
                    answer = self._read_message(up, b"")
                if answer is None or mode == "lose":
                    return
                client.sendall(answer[0] + b"\r\n\r\n" + answer[1])
