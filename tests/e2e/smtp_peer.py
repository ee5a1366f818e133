"""A scripted SMTP peer for tests: listens on 127.0.0.1, answers each command
from a table of replies, and records every line it receives.

    with SmtpPeer(replies={"EHLO": "250-peer\\r\\n250 AUTH PLAIN"}) as peer:
        ... point the client at peer.port ...
    peer.lines   # every command line received, without CR LF
    peer.data    # the bytes sent after DATA, as received (dot-stuffed)

Replies are chosen by the command's first word in capitals ("EHLO", "MAIL",
"RCPT", "DATA", "QUIT", "*" ...); a line sent in answer to a 334 challenge is
looked up as "AUTH-ANSWER"; the end of the message data as ".". A reply is a
text (several lines joined by CR LF), a list of texts used one after another
(the last one repeats), a callable (line) -> text, or None for no answer at
all (the peer stalls and keeps reading). `greeting=None` stalls from the start.
With `tls` (a server-side ssl.SSLContext) a 220 answer to STARTTLS is followed
by the TLS handshake; `peer.tls_from` is then the index in `peer.lines` of the
first line received over TLS, and `peer.tls_error` the handshake's failure.

Also the helper `run_mail_driver`, which calls SendEmail through the test
driver binary, and `check_sample_letter`, which reads a delivered copy of the
sample letter back.
"""
import email
import email.header
import email.utils
import os
import pathlib
import re
import socket
import ssl
import subprocess
import threading

DEFAULT_REPLIES = {
    "EHLO": "250-peer.test greets localhost\r\n250 8BITMIME",
    "HELO": "250 peer.test",
    "AUTH": "235 2.7.0 authenticated",
    "AUTH-ANSWER": "235 2.7.0 authenticated",
    "MAIL": "250 2.1.0 sender ok",
    "RCPT": "250 2.1.5 recipient ok",
    "DATA": "354 end data with <CR><LF>.<CR><LF>",
    ".": "250 2.0.0 queued",
    "QUIT": "221 2.0.0 bye",
    "*": "501 5.7.0 authentication cancelled",
}

SOURCE_DIR = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))


class SmtpPeer:
    def __init__(self, replies=None, greeting="220 peer.test ESMTP ready", max_sessions=4, tls=None):
        self.replies = dict(DEFAULT_REPLIES)
        self.replies.update(replies or {})
        self.greeting = greeting
        self.max_sessions = max_sessions
        self.tls = tls
        self.tls_from = None
        self.tls_error = None
        self.lines = []
        self.data = b""
        self.sessions = 0
        self.closed_by_client = False
        self._used = {}
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def commands(self):
        """The first words of the received lines, in capitals."""
        return [line.split(" ", 1)[0].upper() for line in self.lines]

    def _reply_for(self, key, line):
        reply = self.replies.get(key, "502 5.5.2 command not recognised")
        if isinstance(reply, list):
            n = self._used.get(key, 0)
            self._used[key] = n + 1
            reply = reply[min(n, len(reply) - 1)]
        if callable(reply):
            reply = reply(line)
        return reply

    def _serve(self):
        while not self._stop.is_set() and self.sessions < self.max_sessions:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.sessions += 1
            with conn:
                conn.settimeout(0.2)
                self._session(conn)

    def _session(self, conn):
        buf = b""

        def read_line():
            nonlocal buf
            while b"\n" not in buf:
                if self._stop.is_set():
                    return None
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed_by_client = True
                    return None
                buf += chunk
            line, buf = buf.split(b"\n", 1)
            return line

        def send(text):
            if text is None:
                return
            conn.sendall(text.encode() + b"\r\n")

        if self.greeting is None:
            while read_line() is not None:
                pass
            return
        send(self.greeting)
        challenged = False
        while True:
            raw = read_line()
            if raw is None:
                return
            line = raw.rstrip(b"\r").decode("utf-8", "replace")
            self.lines.append(line)
            key = "AUTH-ANSWER" if challenged else line.split(" ", 1)[0].upper()
            reply = self._reply_for(key, line)
            challenged = reply is not None and reply.startswith("334")
            send(reply)
            if key == "STARTTLS" and self.tls is not None and reply is not None and reply.startswith("220"):
                conn.settimeout(5)
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.tls_error = str(e)
                    return
                conn.settimeout(0.2)
                buf = b""
                self.tls_from = len(self.lines)
            if key == "DATA" and reply is not None and reply.startswith("354"):
                data = b""
                while True:
                    chunk = read_line()
                    if chunk is None:
                        self.data = data
                        return
                    data += chunk + b"\n"
                    if chunk.rstrip(b"\r") == b".":
                        break
                self.data = data
                send(self._reply_for(".", "."))
            if key == "QUIT":
                return


def unstuff(data):
    """The message as the client rendered it, from the received DATA bytes."""
    lines = data.split(b"\r\n")
    assert lines[-2:] == [b".", b""], "message not ended by a line holding only '.'"
    body = [l[1:] if l.startswith(b".") else l for l in lines[:-2]]
    return b"\r\n".join(body) + b"\r\n"


def mail_driver_path():
    env = os.environ.get("STAFFSYNC_MAIL_DRIVER")
    if env:
        return pathlib.Path(env)
    return SOURCE_DIR / "build" / "tests" / "mail_driver"


def run_mail_driver(port, host="127.0.0.1", timeout=60, env=None, **settings):
    """Sends one welcome mail through the driver. Keyword arguments are the
    driver's options with underscores (from_="...", email="...", name="...",
    email_file=..., images_folder=..., connect_timeout_ms=...). Defaults: the
    sample letter and pictures of the tree, no password. `env` adds to the driver's
    environment (SSL_CERT_FILE...). Returns (exit status, output line)."""
    opts = {
        "smtp_host": host,
        "smtp_port": port,
        "email_file": SOURCE_DIR / "data" / "email" / "draft.htm",
        "images_folder": SOURCE_DIR / "data" / "email" / "images",
        "from": "hr@example.com",
    }
    for key, value in settings.items():
        opts[key.rstrip("_")] = value
    args = [str(mail_driver_path())]
    for key, value in opts.items():
        args += ["--" + key.replace("_", "-"), str(value)]
    done = subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or {})))
    assert done.returncode in (0, 1), done.stderr.decode()
    return done.returncode, done.stdout.decode().rstrip("\n")


PICTURES = ["welcome.png", "quote.png", "dorvan.png", "telegram.png", "sign.png", "footer.png"]
CONTENT_ID = r"\d{8}\.\d{6}\.(\d+)@mail\.0"


def check_sample_letter(msg):
    """Asserts that `msg` (an email.message.EmailMessage) carries the sample
    letter whole: the HTML part with every picture reference resolved to a
    part of the message, and the six pictures byte for byte, numbered in
    attach order."""
    images = SOURCE_DIR / "data" / "email" / "images"
    assert msg.get_content_type() == "multipart/related"
    assert re.fullmatch(r"[0-9a-f]{60}", msg.get_param("boundary"))
    parts = list(msg.iter_parts())
    assert len(parts) == 7
    assert not any(p.is_multipart() for p in parts)

    letter = parts[0]
    assert letter.get_content_type() == "text/html"
    assert letter.get_content_charset() == "utf-8"
    assert letter["Content-Transfer-Encoding"] == "quoted-printable"
    ids = {}
    for name, part in zip(PICTURES, parts[1:]):
        assert part.get_content_type() == "image/png", name
        assert part.get_filename() == name, name
        assert part.get_content_disposition() == "inline", name
        assert part.get_payload(decode=True) == (images / name).read_bytes(), name
        ids[name] = part["Content-Id"].strip("<>")
    numbers = [int(re.fullmatch(CONTENT_ID, ids[n]).group(1)) for n in PICTURES]
    assert numbers == [1, 2, 3, 4, 5, 6]
    html = letter.get_content().replace("\r\n", "\n")
    referred = re.findall(r'(?:src|href)="cid:([^"]+)"', html)
    assert referred and set(referred) <= set(ids.values()), referred
    template = (SOURCE_DIR / "data" / "email" / "draft.htm").read_text(encoding="utf-8")
    for name, cid in ids.items():
        template = template.replace("cid:" + name, "cid:" + cid)
    assert html == template


def sender_of(raw):
    """(display name, address) of the From header of the raw message `raw`,
    the name decoded as RFC 2047 says: the blank between two adjacent
    encoded-words is dropped. (The address parser of Python's default email
    policy keeps it, and so reads a name split over several words with
    spaces inside.)"""
    msg = email.message_from_bytes(raw)
    name, address = email.utils.parseaddr(msg["From"])
    return str(email.header.make_header(email.header.decode_header(name))), address
