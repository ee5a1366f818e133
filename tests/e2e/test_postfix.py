"""The welcome mail through a real Postfix with Cyrus SASL on loopback: STARTTLS
before the login, each login mechanism, a refused password, a server that
lists AUTH only after STARTTLS, certificates that must not be trusted, TLS
from the first byte, and a server without TLS, where the password goes only
as a CRAM-MD5 digest unless plain-text login is allowed. Delivered messages
are read back from the Maildir with Python's email package."""
import email
import email.policy
import email.utils
import re
import time

import pytest

from postfix_server import LOGIN, PASSWORD, PostfixServer, Unavailable, make_ca
from smtp_peer import check_sample_letter, run_mail_driver, sender_of

CLIENT_ERR = "не удалось создать почтовый клиент: "
NAME = "Отдел кадров"
MAILBOXES = ["new-plain", "new-login", "new-cram-md5", "new-tls-auth-only", "long-name",
             "wrong-password", "untrusted-plain", "untrusted-wrong-name", "untrusted-smtps",
             "untrusted-wrong-name-by-name", "implicit", "no-tls-cram-md5", "no-tls-plain-refused",
             "no-tls-plain-allowed"]


@pytest.fixture(scope="module")
def mta():
    server = PostfixServer(MAILBOXES)
    try:
        server.start()
    except Unavailable as why:
        server.stop()
        pytest.skip(f"Postfix cannot start here: {why}")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def trusted(mta):
    """The driver's environment that trusts the test CA and nothing else."""
    return {"SSL_CERT_FILE": str(mta.ca_file), "SSL_CERT_DIR": str(mta.root / "no-such-dir")}


def send(mta, trusted, service, box, **settings):
    opts = {"from_": f"{NAME} <{LOGIN}>", "password": PASSWORD, "email": f"{box}@example.com",
            "name": "Иван", "subject": "Привет, %Username%!"}
    opts.update(settings)
    return run_mail_driver(mta.port(service), env=trusted, **opts)


def assert_tls_and_login(msg):
    received = str(msg["Received"])
    assert re.search(r"\(using TLSv1\.[23] .* with (ESMTP|UTF8SMTP)SA ", received), received


def session_end(mta, before):
    """The "disconnect from" line that Postfix logged for the one session run
    since the log was `before` long (postlogd writes with a short delay)."""
    deadline = time.monotonic() + 10
    while True:
        ends = [l for l in mta.log()[len(before):].splitlines() if "disconnect from" in l]
        if ends or time.monotonic() > deadline:
            assert len(ends) == 1, ends
            return ends[0]
        time.sleep(0.1)


def session_log(mta, box):
    """The smtpd log lines of the session that delivered to `box`: those with
    the queue id of the message, and the connection's own lines."""
    log = mta.log()
    ids = set(re.findall(r"([0-9A-F]{6,}): to=<" + box + "@example.com>", log))
    return [l for l in log.splitlines() if any(i in l for i in ids)]


@pytest.mark.parametrize("label,service,mechanism", [
    ("PLAIN, Cyrillic display name", "plain", "PLAIN"),
    ("LOGIN only", "login", "LOGIN"),
    ("CRAM-MD5 only", "cram-md5", "CRAM-MD5"),
    ("AUTH listed only after STARTTLS", "tls-auth-only", "PLAIN"),
])
def test_login_over_starttls_delivers_the_letter(mta, trusted, label, service, mechanism):
    box = f"new-{service}"
    rc, out = send(mta, trusted, service, box)
    assert (rc, out) == (0, "OK"), label
    raw = mta.wait_for_message(box)
    msg = email.message_from_bytes(raw, policy=email.policy.default)

    # Postfix notes TLS and the login in its Received header ("...SA": TLS
    # and authentication) and logs the mechanism with the login name.
    assert_tls_and_login(msg)
    lines = session_log(mta, box)
    assert any(f"sasl_method={mechanism}, sasl_username={LOGIN}" in l for l in lines), lines

    assert sender_of(raw) == (NAME, LOGIN), label
    assert msg["To"].addresses[0].addr_spec == f"{box}@example.com"
    assert str(msg["Subject"]) == "Привет, Иван!"
    assert re.fullmatch(r"<[0-9a-f]{32}@example\.com>", msg["Message-ID"]), msg["Message-ID"]
    assert email.utils.parsedate_to_datetime(str(msg["Date"])).tzinfo is not None
    check_sample_letter(msg)


def test_long_cyrillic_name_is_split_into_short_encoded_words(mta, trusted):
    name = "Отдел кадров и развития персонала компании"
    rc, out = send(mta, trusted, "plain", "long-name", from_=f"{name} <{LOGIN}>")
    assert (rc, out) == (0, "OK")
    raw = mta.wait_for_message("long-name")
    head = raw.split(b"\n\n", 1)[0].decode()
    from_lines = re.search(r"^From:.*(?:\n[ \t].*)*", head, re.M).group(0).split("\n")
    assert len(from_lines) > 1 and all(len(l) <= 76 for l in from_lines), from_lines
    assert all(len(w) <= 75 for w in re.findall(r"=\?UTF-8\?Q\?[^?]*\?=", head)), head
    assert sender_of(raw) == (name, LOGIN)


def test_wrong_password_is_refused_without_breaking_the_rules(mta, trusted):
    before = mta.log()
    rc, out = send(mta, trusted, "plain", "wrong-password", password="not-the-password")
    assert rc == 1
    assert out.startswith(CLIENT_ERR + "Mail Error on Auth: 535 5.7.8 "), out
    assert "not-the-password" not in out
    # A "*" after the final 535 would count as an unknown command, and
    # Postfix would hang up before QUIT.
    end = session_end(mta, before)
    assert " starttls=1 auth=0/1 quit=1 commands=" in end and "unknown" not in end, end
    assert mta.messages("wrong-password") == []


@pytest.mark.parametrize("label,service,host,trust,want", [
    ("CA not in the trust store", "plain", "127.0.0.1", "other-ca",
     "Mail Error on STARTTLS: TLS handshake with {host}:{port}: the server's certificate is not trusted: "),
    ("certificate for another host", "wrong-name", "127.0.0.1", "test-ca",
     "Mail Error on STARTTLS: TLS handshake with {host}:{port}: the server's certificate is not trusted: "),
    # By name the certificate's names are checked, not its addresses.
    ("certificate for another host, the host given by name", "wrong-name", "localhost", "test-ca",
     "Mail Error on STARTTLS: TLS handshake with {host}:{port}: the server's certificate is not trusted: "
     "hostname mismatch"),
    ("implicit TLS, CA not in the trust store", "smtps", "127.0.0.1", "other-ca",
     "Mail Error on dialing with encryption type SSL/TLS: TLS handshake with {host}:{port}: "
     "the server's certificate is not trusted: "),
])
def test_untrusted_certificate_ends_the_mail(mta, trusted, tmp_path, label, service, host, trust, want):
    env = dict(trusted)
    if trust == "other-ca":
        env["SSL_CERT_FILE"] = str(make_ca(tmp_path, "other-ca")[0])
    box = f"untrusted-{service}" + ("-by-name" if host != "127.0.0.1" else "")
    before = mta.log()
    rc, out = send(mta, env, service, box, host=host, implicit_tls=1 if service == "smtps" else 0)
    assert rc == 1, label
    assert out.startswith(CLIENT_ERR + want.format(host=host, port=mta.port(service))), (label, out)
    assert mta.messages(box) == [], label
    # Nothing fell back to clear text: the session ended in the handshake,
    # with no login and no mail command.
    end = session_end(mta, before)
    assert not re.search(r" (auth|mail|rcpt|data)=", end), (label, end)


def test_implicit_tls_delivers(mta, trusted):
    rc, out = send(mta, trusted, "smtps", "implicit", implicit_tls=1)
    assert (rc, out) == (0, "OK")
    msg = email.message_from_bytes(mta.wait_for_message("implicit"), policy=email.policy.default)
    assert_tls_and_login(msg)
    check_sample_letter(msg)


NO_TLS = ("Mail Error on Auth: the connection has no TLS (the server offers no STARTTLS) and the server "
          "offers no CRAM-MD5 (AUTH PLAIN LOGIN): PLAIN and LOGIN would send the password in clear text; "
          "set sendEmail.allowPlaintextAuth (--allow-plaintext-auth) to allow them")


def test_without_tls_the_password_goes_as_a_cram_md5_digest(mta, trusted):
    rc, out = send(mta, trusted, "no-tls", "no-tls-cram-md5")
    assert (rc, out) == (0, "OK")
    msg = email.message_from_bytes(mta.wait_for_message("no-tls-cram-md5"), policy=email.policy.default)
    received = str(msg["Received"])
    assert "using TLS" not in received and re.search(r"with (ESMTP|UTF8SMTP)A ", received), received
    lines = session_log(mta, "no-tls-cram-md5")
    assert any(f"sasl_method=CRAM-MD5, sasl_username={LOGIN}" in l for l in lines), lines
    check_sample_letter(msg)


def test_without_tls_plain_and_login_need_the_setting(mta, trusted):
    before = mta.log()
    rc, out = send(mta, trusted, "no-tls-plain", "no-tls-plain-refused")
    assert (rc, out) == (1, CLIENT_ERR + NO_TLS)
    # No AUTH command at all, so no password on the wire; the session ended with QUIT.
    end = session_end(mta, before)
    assert " quit=1 commands=" in end and " auth=" not in end and " mail=" not in end, end
    assert mta.messages("no-tls-plain-refused") == []

    rc, out = send(mta, trusted, "no-tls-plain", "no-tls-plain-allowed", allow_plaintext_auth=1)
    assert (rc, out) == (0, "OK")
    mta.wait_for_message("no-tls-plain-allowed")
    lines = session_log(mta, "no-tls-plain-allowed")
    assert any(f"sasl_method=PLAIN, sasl_username={LOGIN}" in l for l in lines), lines
