"""nginx as a fixed-answer stand-in for the Jira REST endpoints of a
creation run (bench/nginx/nginx.conf.in), on free loopback ports, with its
counters of connections and requests. Used by network_bench.py."""

import os
import signal
import socket
import subprocess
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in a directory of its own, on free loopback ports. `token` is
    the bearer token the request log reports as expected."""

    def __init__(self, root, request_log=False, token=""):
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
            "@USER_LINE@": "", "@TOKEN@": token,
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
