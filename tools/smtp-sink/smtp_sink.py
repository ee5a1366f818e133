#!/usr/bin/python3
"""A local SMTP sink for trying the welcome mail without a real mail server.

    /usr/bin/python3 tools/smtp-sink/smtp_sink.py --port 0 --out DIR [--data-delay S]

Listens on 127.0.0.1 (port 0 picks a free one), prints "LISTENING <port>"
once ready, accepts AUTH PLAIN and LOGIN with any credentials over plain
SMTP, and stores every message it receives as DIR/<n>.eml (n = 1, 2, ...)
exactly as it came after DATA. Stops on SIGINT or SIGTERM.

With --data-delay S it prints "DATA" once a message's data has arrived, then
waits S seconds before it stores the message and answers 250, as a slow
server does: a client that goes away during the wait leaves no message (its
mail was never accepted).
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
    def __init__(self, out, data_delay=0.0):
        self.out = out
        self.data_delay = data_delay
        self.counter = itertools.count(1)
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        if self.data_delay:
            print("DATA", flush=True)
            # Cancelled when the client's connection is lost: nothing is stored.
            await asyncio.sleep(self.data_delay)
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
    parser.add_argument("--data-delay", type=float, default=0.0)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    port = args.port or free_port()
    controller = Controller(SaveHandler(out, args.data_delay), hostname="127.0.0.1", port=port,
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
