"""The welcome mail's SMTP dialogue, against a scripted peer on loopback."""
import base64
import hashlib
import hmac
import re
import shutil
import socket
import ssl
import time

import pytest

from postfix_server import make_ca, make_server_cert
from smtp_peer import SmtpPeer, run_mail_driver, unstuff, SOURCE_DIR

CLIENT_ERR = "не удалось создать почтовый клиент: "
SEND_ERR = "failed to send email: "
PASSWORD = "s3cret-pass"


def local_host_name():
    """The name the client greets with: the resolver's canonical name of the
    host name when it is a longer one, else the host name, else localhost."""
    name = socket.gethostname()
    domain = re.compile(r"[A-Za-z0-9][A-Za-z0-9.-]{0,252}")
    if not domain.fullmatch(name or ""):
        return "localhost"
    try:
        canonical = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM,
                                       flags=socket.AI_CANONNAME)[0][3]
    except OSError:
        canonical = ""
    return canonical if "." in canonical and domain.fullmatch(canonical) else name


HELLO = local_host_name()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def ehlo(*extensions):
    lines = ["peer.test greets localhost", *extensions]
    return "\r\n".join(("250-" if i < len(lines) - 1 else "250 ") + l for i, l in enumerate(lines))


# PLAIN and LOGIN without TLS need allow_plaintext_auth: the dialogue itself
# is the same over TLS.
def test_full_dialogue_uses_listed_extensions_and_logs_in_with_the_address():
    with SmtpPeer({"EHLO": ehlo("AUTH LOGIN PLAIN", "8BITMIME", "SMTPUTF8", "SIZE 1000000")}) as peer:
        rc, out = run_mail_driver(peer.port, from_="Отдел кадров <hr@example.com>", email="ivan@example.com",
                                  password=PASSWORD, allow_plaintext_auth=1)
    assert (rc, out) == (0, "OK")
    message = unstuff(peer.data)
    assert peer.lines == [
        "EHLO " + HELLO,
        "AUTH PLAIN " + b64("\0hr@example.com\0" + PASSWORD),
        f"MAIL FROM:<hr@example.com> BODY=8BITMIME SMTPUTF8 SIZE={len(message)}",
        "RCPT TO:<ivan@example.com>",
        "DATA",
        "QUIT",
    ]
    assert b"\r\n" in message and b"\n" not in message.replace(b"\r\n", b"")


CRAM_CHALLENGE = "<1896.697170952@postoffice.example.net>"


def cram_reply(line):
    user, digest = base64.b64decode(line).decode().split(" ")
    want = hmac.new(PASSWORD.encode(), CRAM_CHALLENGE.encode(), hashlib.md5).hexdigest()
    return "235 ok" if (user, digest) == ("hr@example.com", want) else "535 bad digest"


@pytest.mark.parametrize("label,auth_line,replies,want_lines", [
    ("LOGIN listed before PLAIN -> PLAIN", "AUTH LOGIN PLAIN", {},
     ["AUTH PLAIN " + b64("\0hr@example.com\0" + PASSWORD)]),
    ("LOGIN only -> username and password challenges",
     "AUTH LOGIN", {"AUTH": "334 " + b64("Username:"), "AUTH-ANSWER": ["334 " + b64("Password:"), "235 ok"]},
     ["AUTH LOGIN " + b64("hr@example.com"), b64("hr@example.com"), b64(PASSWORD)]),
    ("CRAM-MD5 only -> keyed digest of the challenge",
     "AUTH CRAM-MD5", {"AUTH": "334 " + b64(CRAM_CHALLENGE), "AUTH-ANSWER": cram_reply},
     ["AUTH CRAM-MD5", None]),
])
def test_authentication_mechanism_choice(label, auth_line, replies, want_lines):
    with SmtpPeer({"EHLO": ehlo(auth_line), **replies}) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD, allow_plaintext_auth=1)
    assert (rc, out) == (0, "OK"), label
    got = peer.lines[1:1 + len(want_lines)]
    assert [w if w is not None else g for w, g in zip(want_lines, got)] == got, label
    assert peer.commands()[1 + len(want_lines)] == "MAIL", label


@pytest.mark.parametrize("label,replies,want,want_cmds", [
    ("refused credentials: no \"*\" after a final reply", {"AUTH": "535 5.7.8 authentication failed"},
     "Mail Error on Auth: 535 5.7.8 authentication failed", ["EHLO", "AUTH", "QUIT"]),
    ("challenge to PLAIN: \"*\" cancels it", {"AUTH": "334 " + b64("what?")},
     "Mail Error on Auth: unexpected server challenge", ["EHLO", "AUTH", "*", "QUIT"]),
    ("LOGIN prompts in lower case, password refused",
     {"EHLO": ehlo("AUTH LOGIN"), "AUTH": "334 " + b64("username:"),
      "AUTH-ANSWER": ["334 " + b64("password:"), "535 5.7.8 no"]},
     # commands() puts first words in capitals, the base64 answers included.
     "Mail Error on Auth: 535 5.7.8 no", ["EHLO", "AUTH", b64("hr@example.com").upper(), b64(PASSWORD).upper(), "QUIT"]),
])
def test_broken_authentication_is_cancelled_and_session_ended(label, replies, want, want_cmds):
    with SmtpPeer({"EHLO": ehlo("AUTH PLAIN"), **replies}) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD, allow_plaintext_auth=1)
    assert (rc, out) == (1, CLIENT_ERR + want), label
    assert peer.commands() == want_cmds, label
    assert PASSWORD not in out and b64(PASSWORD) not in out, label


def test_unsupported_mechanisms_fail_before_any_transaction():
    with SmtpPeer({"EHLO": ehlo("AUTH GSSAPI XOAUTH2")}) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD)
    assert (rc, out) == (1, CLIENT_ERR + "Mail Error on determining auth type, GSSAPI XOAUTH2 is not supported")
    assert peer.commands() == ["EHLO", "QUIT"]


NO_AUTH = ("Mail Error on Auth: a password is set, but the server offers neither STARTTLS nor AUTH")
NO_TLS = ("Mail Error on Auth: the connection has no TLS (the server offers no STARTTLS) and the server "
          "offers no CRAM-MD5 (AUTH {}): PLAIN and LOGIN would send the password in clear text; "
          "set sendEmail.allowPlaintextAuth (--allow-plaintext-auth) to allow them")


def cram_digest_line():
    user_digest = "hr@example.com " + hmac.new(PASSWORD.encode(), CRAM_CHALLENGE.encode(), hashlib.md5).hexdigest()
    return b64(user_digest)


# A server seen without TLS: one that offers no STARTTLS, or whose offer
# someone on the way removed (the client cannot tell the two apart). The
# password crosses only as a CRAM-MD5 digest unless plain-text login is allowed.
@pytest.mark.parametrize("label,auth_line,settings,want_out,want_lines", [
    ("CRAM-MD5 chosen over PLAIN and LOGIN listed first", "AUTH PLAIN LOGIN CRAM-MD5", {}, "OK",
     ["AUTH CRAM-MD5", cram_digest_line(), "MAIL FROM:<hr@example.com>"]),
    ("STARTTLS stripped, only PLAIN and LOGIN: nothing sent, the setting named", "AUTH PLAIN LOGIN", {},
     CLIENT_ERR + NO_TLS.format("PLAIN LOGIN"), ["QUIT"]),
    ("only LOGIN", "AUTH LOGIN", {}, CLIENT_ERR + NO_TLS.format("LOGIN"), ["QUIT"]),
    ("plain-text login allowed: PLAIN as listed", "AUTH LOGIN PLAIN CRAM-MD5", {"allow_plaintext_auth": 1},
     "OK", ["AUTH PLAIN " + b64("\0hr@example.com\0" + PASSWORD), "MAIL FROM:<hr@example.com>"]),
])
def test_password_without_tls_goes_only_as_a_digest(label, auth_line, settings, want_out, want_lines):
    replies = {"EHLO": ehlo(auth_line), "AUTH": "334 " + b64(CRAM_CHALLENGE), "AUTH-ANSWER": cram_reply}
    if "CRAM-MD5" not in auth_line or settings:
        replies["AUTH"] = "235 2.7.0 authenticated"
    with SmtpPeer(replies) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD, **settings)
    assert out == want_out, label
    assert rc == (0 if want_out == "OK" else 1), label
    assert peer.lines[1:1 + len(want_lines)] == want_lines, label
    if not settings:
        sent = "\n".join(peer.lines)
        assert PASSWORD not in sent and b64(PASSWORD) not in sent, label
        assert not any(l.upper().startswith(("AUTH PLAIN", "AUTH LOGIN")) for l in peer.lines), label


@pytest.mark.parametrize("label,replies,settings,want_rc,want_out,want_cmds", [
    ("EHLO refused -> HELO, no extensions, no auth", {"EHLO": "502 5.5.1 no EHLO"}, {},
     0, "OK", ["EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"]),
    ("EHLO and HELO refused", {"EHLO": "502 5.5.1 no EHLO", "HELO": "501 5.5.4 go away"}, {},
     1, CLIENT_ERR + "Mail Error on Hello: 501 5.5.4 go away", ["EHLO", "HELO", "QUIT"]),
    ("server without AUTH, no password: no authentication", {"EHLO": ehlo("8BITMIME")}, {},
     0, "OK", ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]),
    ("server without AUTH or STARTTLS, password set: nothing sent unauthenticated",
     {"EHLO": ehlo("8BITMIME")}, {"password": PASSWORD}, 1, CLIENT_ERR + NO_AUTH, ["EHLO", "QUIT"]),
    ("HELO only, password set", {"EHLO": "502 5.5.1 no EHLO"}, {"password": PASSWORD},
     1, CLIENT_ERR + NO_AUTH, ["EHLO", "HELO", "QUIT"]),
    ("empty sender: no authentication although AUTH listed", {"EHLO": ehlo("AUTH PLAIN")},
     {"from_": "", "password": PASSWORD},
     0, "OK", ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]),
])
def test_hello_and_authentication_paths(label, replies, settings, want_rc, want_out, want_cmds):
    with SmtpPeer(replies) as peer:
        rc, out = run_mail_driver(peer.port, **settings)
    assert (rc, out) == (want_rc, want_out), label
    assert peer.commands() == want_cmds, label
    assert peer.lines[0] == "EHLO " + HELLO, label
    if "HELO" in want_cmds and want_rc == 0:
        assert peer.lines[1] == "HELO " + HELLO, label
        assert peer.lines[2] == "MAIL FROM:<hr@example.com>", label


@pytest.mark.parametrize("label,starttls_reply,want,want_cmds", [
    ("STARTTLS refused: no fallback to clear text", "454 4.7.0 TLS not available",
     "Mail Error on STARTTLS: 454 4.7.0 TLS not available", ["EHLO", "STARTTLS", "QUIT"]),
    # A reply pipelined behind the 220 would be read as if it had come over TLS.
    ("data injected ahead of the handshake", "220 2.0.0 go ahead\r\n250 2.0.0 injected",
     "Mail Error on STARTTLS: the server sent data ahead of the TLS handshake", ["EHLO", "STARTTLS"]),
])
def test_starttls_that_cannot_be_used_ends_the_mail(label, starttls_reply, want, want_cmds):
    with SmtpPeer({"EHLO": ehlo("STARTTLS", "AUTH PLAIN"), "STARTTLS": starttls_reply}) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD)
    assert (rc, out) == (1, CLIENT_ERR + want), label
    assert peer.commands() == want_cmds, label


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A test CA, a server certificate for 127.0.0.1 and localhost, one for
    another host and one for the DNS name mail.example.org, all signed by it,
    and a CA that signed none."""
    d = tmp_path_factory.mktemp("tls")
    ca, ca_key = make_ca(d, "peer-ca")
    return {"ca": ca, "other-ca": make_ca(d, "other-ca")[0],
            "for 127.0.0.1": make_server_cert(d, ca, ca_key),
            "for another host": make_server_cert(d, ca, ca_key, "other", "DNS:mail.other.test"),
            "for mail.example.org": make_server_cert(d, ca, ca_key, "mail-example-org", "DNS:mail.example.org"),
            "no store": d / "no-such-dir"}


@pytest.mark.parametrize("label,cert,trust,ok", [
    ("trusted certificate: EHLO again, then the login, all over TLS", "for 127.0.0.1", "ca", True),
    ("CA not in the trust store", "for 127.0.0.1", "other-ca", False),
    ("certificate for another host", "for another host", "ca", False),
])
def test_starttls_comes_before_the_login(certs, label, cert, trust, ok):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(*map(str, certs[cert]))
    replies = {"EHLO": [ehlo("STARTTLS", "8BITMIME"), ehlo("AUTH PLAIN", "8BITMIME")],
               "STARTTLS": "220 2.0.0 ready to start TLS"}
    with SmtpPeer(replies, tls=server) as peer:
        rc, out = run_mail_driver(peer.port, password=PASSWORD,
                                  env={"SSL_CERT_FILE": str(certs[trust]), "SSL_CERT_DIR": str(certs["no store"])})
    if ok:
        assert (rc, out) == (0, "OK"), label
        assert peer.lines[:4] == ["EHLO " + HELLO, "STARTTLS", "EHLO " + HELLO,
                                  "AUTH PLAIN " + b64("\0hr@example.com\0" + PASSWORD)], label
        assert peer.tls_from == 2, label
        assert peer.commands()[4:] == ["MAIL", "RCPT", "DATA", "QUIT"], label
    else:
        assert rc == 1, label
        assert out.startswith(CLIENT_ERR + f"Mail Error on STARTTLS: TLS handshake with 127.0.0.1:{peer.port}: "
                              "the server's certificate is not trusted: "), (label, out)
        assert peer.commands() == ["EHLO", "STARTTLS"] and peer.tls_error, label


# The mail host given by name ("localhost", which resolves to 127.0.0.1): the
# certificate must name that host. Connecting by address checks the address
# instead, so only a host given by name shows the name check at work.
@pytest.mark.parametrize("label,cert,ok", [
    ("certificate naming localhost", "for 127.0.0.1", True),
    ("certificate for another DNS name, from the trusted CA", "for mail.example.org", False),
])
def test_certificate_must_name_the_host_given_by_name(certs, label, cert, ok):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(*map(str, certs[cert]))
    replies = {"EHLO": [ehlo("STARTTLS"), ehlo("AUTH PLAIN")], "STARTTLS": "220 2.0.0 ready to start TLS"}
    with SmtpPeer(replies, tls=server) as peer:
        rc, out = run_mail_driver(peer.port, host="localhost", password=PASSWORD,
                                  env={"SSL_CERT_FILE": str(certs["ca"]), "SSL_CERT_DIR": str(certs["no store"])})
    if ok:
        assert (rc, out) == (0, "OK"), label
        assert peer.commands()[2:] == ["EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"], label
    else:
        assert (rc, out) == (1, CLIENT_ERR + f"Mail Error on STARTTLS: TLS handshake with localhost:{peer.port}: "
                                             "the server's certificate is not trusted: hostname mismatch"), label
        assert peer.commands() == ["EHLO", "STARTTLS"] and peer.tls_error, label


def test_empty_sender_gives_empty_envelope_and_no_from_header():
    with SmtpPeer({"EHLO": ehlo("AUTH PLAIN")}) as peer:
        rc, _ = run_mail_driver(peer.port, from_="")
    assert rc == 0
    assert peer.lines[1] == "MAIL FROM:<>"
    head = unstuff(peer.data).split(b"\r\n\r\n", 1)[0]
    assert not any(l.lower().startswith(b"from:") for l in head.split(b"\r\n"))


@pytest.mark.parametrize("label,replies,want_cmds", [
    ("MAIL refused", {"MAIL": "550 5.7.1 sender refused"}, ["EHLO", "MAIL", "QUIT"]),
    ("RCPT refused", {"RCPT": "550 5.1.1 mailbox unavailable"}, ["EHLO", "MAIL", "RCPT", "QUIT"]),
    ("DATA refused", {"DATA": "554 5.5.1 no valid recipients"}, ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]),
    ("message refused", {".": "552 5.3.4 message too big"}, ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]),
])
def test_server_rejections_are_returned_and_session_ended(label, replies, want_cmds):
    with SmtpPeer(replies) as peer:
        rc, out = run_mail_driver(peer.port)
    reply = next(iter(replies.values()))
    assert (rc, out) == (1, SEND_ERR + reply), label
    assert peer.commands() == want_cmds, label


def test_rcpt_251_is_accepted():
    with SmtpPeer({"RCPT": "251 2.1.5 user not local; will forward"}) as peer:
        rc, out = run_mail_driver(peer.port)
    assert (rc, out) == (0, "OK")


def test_greeting_other_than_220():
    with SmtpPeer(greeting="554 5.3.2 no service today") as peer:
        rc, out = run_mail_driver(peer.port)
    assert (rc, out) == (1, CLIENT_ERR + "Mail Error on smtp dial: 554 5.3.2 no service today")
    assert peer.commands() == ["QUIT"]


def test_missing_picture_ends_session_before_any_transaction(tmp_path):
    images = tmp_path / "images"
    shutil.copytree(SOURCE_DIR / "data" / "email" / "images", images)
    (images / "sign.png").unlink()
    with SmtpPeer({"EHLO": ehlo("AUTH CRAM-MD5"), "AUTH": "334 " + b64(CRAM_CHALLENGE),
                   "AUTH-ANSWER": cram_reply}) as peer:
        rc, out = run_mail_driver(peer.port, images_folder=str(images) + "/", password=PASSWORD)
    want = (SEND_ERR + "Mail Error: Failed to add file with following error: "
            f"open {images}//sign.png: no such file or directory")
    assert (rc, out) == (1, want)
    assert peer.commands() == ["EHLO", "AUTH", cram_digest_line().upper(), "QUIT"]


@pytest.mark.parametrize("label,settings,want", [
    ("empty recipient", {"email": ""}, "Mail Error: No recipient specified"),
    ("sender that does not parse", {"from_": "hr at example.com"},
     "Mail Error: the address has no @; Header: [From] Address: [hr at example.com]"),
    ("recipient smuggling a command", {"email": "ivan@example.com>\r\nRCPT TO:<evil@example.net"},
     # The address is written escaped: it cannot forge a line of the log.
     "Mail Error: the address holds a control character; Header: [To] "
     "Address: [ivan@example.com>\\r\\nRCPT TO:<evil@example.net]"),
])
def test_composition_failures_stop_before_mail(label, settings, want):
    with SmtpPeer() as peer:
        rc, out = run_mail_driver(peer.port, **settings)
    assert rc == 1, label
    assert out == SEND_ERR + want, label
    assert peer.commands() == ["EHLO", "QUIT"], label


def test_missing_template_dials_nothing(tmp_path):
    with SmtpPeer() as peer:
        rc, out = run_mail_driver(peer.port, email_file=tmp_path / "none.htm")
        time.sleep(0.3)
    assert (rc, out) == (1, f"open {tmp_path}/none.htm: no such file or directory")
    assert peer.sessions == 0


def test_refused_connection():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rc, out = run_mail_driver(port)
    assert (rc, out) == (1, CLIENT_ERR + "Mail Error on dialing with encryption type None: "
                                        f"connect 127.0.0.1:{port}: connection refused")


def test_header_injection_through_subject_and_name_is_impossible():
    with SmtpPeer() as peer:
        rc, _ = run_mail_driver(peer.port, subject="Hi %Username%\r\nBcc: spy@example.net",
                                name="Ivan\r\nX-Evil: 1")
    assert rc == 0
    head = unstuff(peer.data).split(b"\r\n\r\n", 1)[0].decode()
    names = sorted(l.split(":", 1)[0] for l in head.split("\r\n") if not l.startswith((" ", "\t")))
    assert names == ["Content-Type", "Date", "From", "MIME-Version", "Message-ID", "Subject", "To"]
    assert "Subject: Hi IvanX-Evil: 1Bcc: spy@example.net" in head


def test_lines_starting_with_a_dot_are_stuffed(tmp_path):
    template = tmp_path / "t.htm"
    template.write_bytes(b"<p>one</p>\n.hidden line\n..two dots\n")
    with SmtpPeer() as peer:
        rc, _ = run_mail_driver(peer.port, email_file=template)
    assert rc == 0
    assert b"\r\n..hidden line\r\n...two dots\r\n" in peer.data
    assert b"\r\n.hidden line\r\n..two dots\r\n" in unstuff(peer.data)


@pytest.mark.parametrize("label,greeting,replies,bounds,want", [
    ("greeting never comes", None, {}, {"connect_timeout_ms": 300},
     CLIENT_ERR + "Mail Error: SMTP Connection timed out"),
    ("EHLO never answered", "220 ready", {"EHLO": None}, {"connect_timeout_ms": 300},
     CLIENT_ERR + "Mail Error: SMTP Connection timed out"),
    ("message never acknowledged", "220 ready", {".": None}, {"send_timeout_ms": 300},
     SEND_ERR + "Mail Error: SMTP Send timed out"),
])
def test_stalled_server_with_short_bounds(label, greeting, replies, bounds, want):
    with SmtpPeer(replies, greeting=greeting) as peer:
        rc, out = run_mail_driver(peer.port, **bounds)
        deadline = time.monotonic() + 3
        while not peer.closed_by_client and time.monotonic() < deadline:
            time.sleep(0.05)
        assert peer.closed_by_client, label
    assert (rc, out) == (1, want), label
    assert "QUIT" not in peer.commands(), label


def test_stalled_greeting_hits_the_ten_second_bound():
    with SmtpPeer(greeting=None) as peer:
        started = time.monotonic()
        rc, out = run_mail_driver(peer.port)
        elapsed = time.monotonic() - started
    assert (rc, out) == (1, CLIENT_ERR + "Mail Error: SMTP Connection timed out")
    assert 9.5 <= elapsed < 15, elapsed
