#!/usr/bin/python3
"""A local SMTP sink for trying the welcome mail without a real mail server.

    /usr/bin/python3 tools/smtp-sink/smtp_sink.py --port 0 --out DIR

Listens on 127.0.0.1 (port 0 picks a free one), prints "LISTENING <port>"
once ready, accepts AUTH PLAIN and LOGIN with any credentials over plain
SMTP, and stores every message it receives as DIR/<n>.eml (n = 1, 2, ...)
exactly as it came after DATA. Stops on SIGINT or SIGTERM.
"""
import argparse
import asyncio
import itertools
import pathlib
import signal
import socket
import sys
import logging
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

# aiosmtpd 1.4 logs a notice about its own internal use of login_data on every AUTH.
logging.getLogger("mail.log").addFilter(
    lambda record: "login_data is deprecated" not in record.getMessage())


class SaveHandler:
    def __init__(self, out):
        self.out = out
        self.counter = itertools.count(1)
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = next(self.counter)
        data = envelope.original_content if envelope.original_content is not None else envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        (self.out / f"{n}.eml").write_bytes(data)
        return "250 2.0.0 message accepted"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    port = args.port or free_port()
    controller = Controller(SaveHandler(out), hostname="127.0.0.1", port=port,
                            authenticator=accept_any, auth_require_tls=False,
                            auth_exclude_mechanism=["CRAM-MD5"], decode_data=False)
    controller.start()
    print(f"LISTENING {port}", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    try:
        stop.wait()
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
