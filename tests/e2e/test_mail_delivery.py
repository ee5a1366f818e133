"""The welcome mail delivered to a real SMTP server (aiosmtpd on loopback) and
read back with Python's email package."""
import email
import email.policy
import email.utils
import pathlib
import re
import subprocess

import pytest

from smtp_peer import CONTENT_ID as CID, SOURCE_DIR, check_sample_letter, run_mail_driver, sender_of


@pytest.fixture
def sink(tmp_path):
    out = tmp_path / "mail"
    proc = subprocess.Popen(["/usr/bin/python3", str(SOURCE_DIR / "tools" / "smtp-sink" / "smtp_sink.py"),
                             "--port", "0", "--out", str(out)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("LISTENING "), line
        yield int(line.split()[1]), out
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def deliver(sink, **settings):
    port, out = sink
    rc, text = run_mail_driver(port, **settings)
    assert (rc, text) == (0, "OK")
    raw = (out / "1.eml").read_bytes()
    return raw, email.message_from_bytes(raw, policy=email.policy.default)


def test_sample_letter_arrives_whole(sink):
    raw, msg = deliver(sink, from_="Отдел кадров <hr@example.com>", email="ivan@example.com",
                       name="Иван", subject="Привет, %Username%! Добро пожаловать в команду, %Username%!")
    head = raw.split(b"\r\n\r\n", 1)[0]
    fields = [l.split(b":", 1)[0].decode() for l in head.split(b"\r\n") if not l[:1].isspace()]
    assert sorted(fields) == ["Content-Type", "Date", "From", "MIME-Version", "Message-ID", "Subject", "To"]
    assert all(len(l) <= 76 for l in head.split(b"\r\n")), "header line over 76 characters"
    assert b"Subject: =?UTF-8?Q?" in head
    assert re.fullmatch(r"<[0-9a-f]{32}@example\.com>", msg["Message-ID"])

    assert str(msg["Subject"]) == "Привет, Иван! Добро пожаловать в команду, Иван!"
    assert sender_of(raw) == ("Отдел кадров", "hr@example.com")
    assert msg["To"].addresses[0].addr_spec == "ivan@example.com"
    assert email.utils.parsedate_to_datetime(str(msg["Date"])).tzinfo is not None
    assert msg["MIME-Version"] == "1.0"

    check_sample_letter(msg)

    body = raw.split(b"\r\n\r\n", 1)[1]
    assert all(len(l) <= 76 for l in body.split(b"\r\n")), "body line over 76 characters"
    assert b"\n" not in body.replace(b"\r\n", b"")


def test_reference_order_gives_content_id_numbers(sink, tmp_path):
    template = tmp_path / "t.htm"
    template.write_text('<img src="cid:footer.png"><a href="cid:welcome.png">w</a>'
                        "<img src='cid:sign.png'><img SRC=\"cid:quote.png\">\n", encoding="utf-8")
    _, msg = deliver(sink, email_file=template, subject="Hello, %Username%", name="Ivan")
    assert str(msg["Subject"]) == "Hello, Ivan"
    parts = list(msg.iter_parts())
    numbers = {p.get_filename(): int(re.fullmatch(CID, p["Content-Id"].strip("<>")).group(1))
               for p in parts[1:]}
    assert numbers == {"footer.png": 1, "welcome.png": 2, "quote.png": 3, "dorvan.png": 4,
                       "telegram.png": 5, "sign.png": 6}
    html = parts[0].get_content().replace("\r\n", "\n")
    assert re.fullmatch(r'<img src="cid:' + CID + r'"><a href="cid:' + CID + r'">w</a>'
                        r"<img src='cid:sign.png'><img SRC=\"cid:quote.png\">\n", html), html
