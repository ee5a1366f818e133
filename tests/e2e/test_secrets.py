"""The Jira token and the SMTP password never show: not in output.log or
error.log, not on standard output or standard error, not in a delivered
message, whatever the run meets (new and existing accounts, 401, redirects
to another host, error pages, a refused SMTP login, a sent welcome mail).
Their encoded forms (base64, as AUTH PLAIN and LOGIN carry them, and the
bearer header) are looked for too.
"""
import base64
import hashlib
import hmac
import os
import re
import shutil

import pytest

import test_process_users as pu
from sandbox import Sandbox, header
from smtp_peer import SmtpPeer

TOKEN = "TOKEN-7f3a9c-SECRET"
PASSWORD = "PASS-91be-SECRET"
SENDER = "hr@example.test"
ORLOVA, KIM, BELOVA, SOKOLOV = pu.ORLOVA, pu.KIM, pu.BELOVA, pu.SOKOLOV


def secret_forms():
    forms = [TOKEN, PASSWORD, "Bearer " + TOKEN]
    for raw in (TOKEN, PASSWORD, f"\0{SENDER}\0{PASSWORD}"):
        encoded = base64.b64encode(raw.encode()).decode()
        forms.append(encoded.rstrip("="))
    return [f.encode() for f in forms]


def assert_no_secret(label, proc, workdir, extra_files=()):
    files = [p for p in workdir.glob("logs/**/*") if p.is_file()] + list(extra_files)
    assert any(p.name == "output.log" for p in files), label  # the run did log
    places = {"stdout": proc.stdout, "stderr": proc.stderr}
    places.update({str(p): p.read_bytes() for p in files})
    for where, data in places.items():
        for form in secret_forms():
            assert form not in data, f"{label}: {form!r} in {where}"


def mail_config(port, extra_lines=""):
    # The sink and the peers offer no STARTTLS: PLAIN and LOGIN must be
    # allowed to go without TLS for the password to be sent at all.
    return (pu.mail_settings(port).replace(f"  from: {SENDER}\n", "")
            + f"  from: {SENDER}\n  password: {PASSWORD}\n  allowPlaintextAuth: true\n" + extra_lines)


@pytest.fixture
def jira():
    with Sandbox(token=TOKEN, groups=pu.GROUPS) as s:
        s.seed_user(BELOVA.login, BELOVA.mail, BELOVA.full_name)
        s.seed_user(SOKOLOV.login, SOKOLOV.mail, SOKOLOV.full_name)
        yield s


DAY = [ORLOVA, KIM, BELOVA, SOKOLOV]


def test_daily_run_with_welcome_mail(run, workdir, jira, tmp_path):
    pu.write_staff(workdir / "staff.csv", DAY)
    with pu.SmtpSink(tmp_path / "mail") as sink:
        pu.write_config(workdir / "staffsync.yaml", jira.url, token=TOKEN,
                        extra=mail_config(sink.port))
        proc = run("process-users", "-c", "staffsync.yaml")
        delivered = sorted((tmp_path / "mail").glob("*.eml"))
    assert len(delivered) == 2, "Orlova and Kim get the welcome mail"
    assert "уже существует" in (proc.stdout.decode("utf-8")), "Belova's account existed"
    assert pu.directory(jira)[SOKOLOV.login][0] is False
    assert_no_secret("daily run", proc, workdir, delivered)


@pytest.mark.parametrize("label, where", [
    ("token in the configuration file", "file"),
    ("token on the command line", "line"),
])
def test_site_refuses_the_token(run, workdir, label, where):
    # The site wants another token: the site check meets 401 and refuses the run.
    with Sandbox(token="another-token", groups=pu.GROUPS) as jira:
        pu.write_staff(workdir / "staff.csv", DAY)
        pu.write_config(workdir / "staffsync.yaml", jira.url,
                        token=TOKEN if where == "file" else None)
        args = ["-t", TOKEN] if where == "line" else []
        proc = run("process-users", "-c", "staffsync.yaml", *args)
        assert proc.returncode == 1, label  # refused before any change
        assert "401 Unauthorized" in proc.stdout.decode("utf-8"), label
        sent = [header(r, "Authorization") for r in jira.requests()]
        assert sent and all(v == "Bearer " + TOKEN for v in sent), label
    assert_no_secret(label, proc, workdir)


def test_redirect_to_another_host_and_error_pages(run, workdir, jira):
    other = jira.url.replace("127.0.0.1", "localhost")
    jira.add_faults([
        # Orlova's lookup is sent on to another host name, which wants a token.
        {"method": "GET", "path": "^/rest/api/2/user$", "query": "username=m\\.orlova",
         "redirect": f"{other}/rest/api/2/user?username=m.orlova", "status": 307, "times": 1},
        # Kim's creation meets an HTML error page that echoes the request line.
        {"method": "POST", "path": "^/rest/api/2/user$", "status": 502, "times": 1,
         "content_type": "text/html", "body": "<h1>Bad Gateway</h1><pre>POST /rest/api/2/user</pre>"},
        # Sokolov's deactivation meets a JSON error.
        {"method": "PUT", "path": "^/rest/api/2/user$", "status": 500,
         "body": {"errorMessages": ["Internal server error"], "errors": {}}},
    ])
    pu.write_staff(workdir / "staff.csv", DAY)
    pu.write_config(workdir / "staffsync.yaml", jira.url, token=TOKEN)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2  # steps failed
    out, err = pu.run_log(workdir)
    assert "Количество сотрудников c ошибками - 3\n" in out, out
    # The other host was reached and never saw the token.
    elsewhere = [r for r in jira.requests() if (header(r, "Host") or "").startswith("localhost")]
    assert elsewhere, "the redirect was followed"
    assert all(header(r, "Authorization") is None for r in elsewhere)
    assert_no_secret("redirect and error pages", proc, workdir)


@pytest.mark.parametrize("label, replies", [
    ("PLAIN refused", {"EHLO": "250-peer.test\r\n250 AUTH PLAIN",
                       "AUTH": "535 5.7.8 Authentication credentials invalid"}),
    ("LOGIN refused after the password", {
        "EHLO": "250-peer.test\r\n250 AUTH LOGIN",
        "AUTH": "334 UGFzc3dvcmQ6",
        "AUTH-ANSWER": "535 5.7.8 Authentication credentials invalid"}),
    ("CRAM-MD5 refused", {"EHLO": "250-peer.test\r\n250 AUTH CRAM-MD5",
                          "AUTH": "334 PDEyMzQ1LjY3ODlAcGVlci50ZXN0Pg==",
                          "AUTH-ANSWER": "535 5.7.8 Authentication credentials invalid"}),
])
def test_smtp_login_refused(run, workdir, jira, label, replies):
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    with SmtpPeer(replies=replies) as peer:
        pu.write_config(workdir / "staffsync.yaml", jira.url, token=TOKEN,
                        extra=mail_config(peer.port))
        proc = run("process-users", "-c", "staffsync.yaml")
        commands = peer.commands()
    assert proc.returncode == 2, label  # the mail failed
    assert "AUTH" in commands, label
    out, err = pu.run_log(workdir)
    assert err is not None and "Mail Error on Auth" in err, label
    assert_no_secret(label, proc, workdir)


# ---- proxy credentials ---------------------------------------------------------

PROXY_USER = "proxyuser-4b1e"
PROXY_PASSWORD = "s3cret-PROXY-9d2c"


def proxy_secret_forms():
    pair = f"{PROXY_USER}:{PROXY_PASSWORD}"
    return [s.encode() for s in (PROXY_USER, PROXY_PASSWORD, pair,
                                 base64.b64encode(pair.encode()).decode().rstrip("="))]


def proxy_run(run, workdir, jira, proxy_address, no_proxy=""):
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    pu.write_config(workdir / "staffsync.yaml", jira.url, token=TOKEN)
    env = {"HTTPS_PROXY": proxy_address, "https_proxy": "", "HTTP_PROXY": proxy_address, "http_proxy": "",
           "NO_PROXY": no_proxy, "no_proxy": "", "SSL_CERT_FILE": jira.cert_path}
    proc = run("process-users", "-c", "staffsync.yaml", extra_env=env)
    # Went through, whatever the proxy did to the steps, or was refused when
    # the proxy kept the site check from reaching Jira.
    assert proc.returncode in (0, 1, 2)
    texts = {"stdout": proc.stdout, "stderr": proc.stderr}
    texts.update({str(p): p.read_bytes() for p in workdir.glob("logs/**/*") if p.is_file()})
    for where, data in texts.items():
        for form in proxy_secret_forms():
            assert form not in data, f"{form!r} in {where}"
    return proc.stdout.decode("utf-8")


@pytest.mark.parametrize("label", ["malformed address", "proxy down", "malformed address, NO_PROXY=*,example.org"])
def test_proxy_credentials_never_show_without_a_proxy(run, workdir, label):
    from proxies import free_port
    port = free_port()
    malformed = f"http://{PROXY_USER}:{PROXY_PASSWORD}@[127.0.0.1:{port}"
    address = {"malformed address": malformed,
               "proxy down": f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{port}",
               "malformed address, NO_PROXY=*,example.org": malformed}[label]
    # libcurl reads "*" among other names as a name, not as "every host", and
    # still uses (and quotes) the malformed proxy address.
    no_proxy = "*,example.org" if "NO_PROXY" in label else ""
    with Sandbox(https=True, token=TOKEN, groups=pu.GROUPS) as jira:
        out = proxy_run(run, workdir, jira, address, no_proxy)
        assert jira.requests() == [], label
    shown = address.replace(f"{PROXY_USER}:{PROXY_PASSWORD}@", "")
    assert shown in out, out
    if not no_proxy:
        assert f"proxy {shown}: " in out, out


@pytest.mark.parametrize("kind", ["squid", "tinyproxy"])
def test_proxy_credentials_never_show_through_a_proxy(run, workdir, kind):
    from proxies import ProxyUnavailable, Squid, Tinyproxy
    try:
        proxy = {"squid": Squid, "tinyproxy": Tinyproxy}[kind](
            credentials=(PROXY_USER, PROXY_PASSWORD)).__enter__()
    except ProxyUnavailable as e:
        pytest.skip(str(e))
    try:
        with Sandbox(https=True, token=TOKEN, groups=pu.GROUPS) as jira:
            # Wrong password: the proxy refuses the tunnel.
            proxy_run(run, workdir, jira, proxy.url_with(PROXY_USER, "wrong-" + PROXY_PASSWORD))
            out, _ = pu.run_log(workdir)
            # squid answers 407; tinyproxy answers 401 to a CONNECT it refuses.
            assert re.search(f"proxy {re.escape(proxy.url)} refused the tunnel with 40[17]: ", out), out
            assert jira.requests() == []
        for old in workdir.glob("logs/*"):
            shutil.rmtree(old)
        with Sandbox(https=True, token=TOKEN, groups=pu.GROUPS) as jira:
            proxy_run(run, workdir, jira, proxy.url_with(PROXY_USER, PROXY_PASSWORD))
            assert ORLOVA.login in jira.state()["users"], "the right password opens the tunnel"
    finally:
        proxy.__exit__(None, None, None)


# ---- secrets from files, and files that give them away --------------------------------

def token_file(path, ending="\n"):
    path.write_bytes((TOKEN + ending + "a second line is ignored\n").encode())
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("label, ending, where", [
    ("LF, on the command line", "\n", "line"),
    ("CR LF, in the configuration file", "\r\n", "file"),
])
def test_token_from_a_file(run, workdir, jira, tmp_path, label, ending, where):
    # As the packaged unit hands it over: a credentials file outside the
    # working folder, named on the command line or in the configuration.
    path = token_file(tmp_path / "token", ending)
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    extra = f'tokenFile: "{path}"\n' if where == "file" else ""
    pu.write_config(workdir / "staffsync.yaml", jira.url, token=None, extra=extra)
    args = ["process-users", "-c", "staffsync.yaml"]
    if where == "line":
        args.append(f"--token-file={path}")
    proc = run(*args)
    assert proc.returncode == 0, (label, proc.stderr)
    sent = [header(r, "Authorization") for r in jira.requests()]
    assert sent and all(v == "Bearer " + TOKEN for v in sent), (label, sent)
    assert ORLOVA.login in pu.directory(jira), label
    assert not any(TOKEN in a for a in args), "the process list shows the path, not the token"
    assert_no_secret(label, proc, workdir)


@pytest.mark.parametrize("label", ["missing", "empty first line", "token both ways",
                                   "password file is a folder", "token file is a FIFO"])
def test_secret_file_errors_stop_before_the_run_log(run, workdir, jira, tmp_path, label):
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    path = tmp_path / "secret"
    token = None
    args = ["process-users", "-c", "staffsync.yaml"]
    if label == "missing":
        args.append(f"--token-file={path}")
        want = f"staffsync: error: --token-file: open {path}: no such file or directory\n"
    elif label == "empty first line":
        path.write_bytes(b"\r\n" + TOKEN.encode() + b"\n")
        args.append(f"--token-file={path}")
        want = f"staffsync: error: --token-file: the first line of {path} is empty\n"
    elif label == "token both ways":
        token_file(path)
        token = TOKEN
        args.append(f"--token-file={path}")
        want = ("staffsync: error: --token and --token-file both give the token (on the command "
                "line or as token and tokenFile in the configuration file); keep one of them\n")
    elif label == "token file is a FIFO":
        # Nobody writes into it: the start must not wait for a writer.
        os.mkfifo(path, 0o600)
        args.append(f"--token-file={path}")
        want = (f"staffsync: error: --token-file: {path} is a FIFO, not a regular file; "
                "give the file that holds the secret\n")
    else:
        path.mkdir()
        args = ["--token-file", str(token_file(tmp_path / "token")), "send-email",
                f"--password-file={path}"]
        want = (f"staffsync: error: --password-file: {path} is a folder, not a regular file; "
                "give the file that holds the secret\n")
    pu.write_config(workdir / "staffsync.yaml", jira.url, token=token)
    proc = run(*args, timeout=10)
    assert proc.returncode == 1, label
    assert proc.stderr.decode() == want, label
    assert proc.stdout == b"", label
    assert not (workdir / "logs").exists(), label
    assert jira.requests() == [], label


def test_password_from_a_file_signs_the_smtp_login(run, workdir, jira, tmp_path):
    challenge = b"<1896.697170952@peer.test>"
    replies = {"EHLO": "250-peer.test\r\n250 AUTH CRAM-MD5",
               "AUTH": "334 " + base64.b64encode(challenge).decode()}
    password_file = tmp_path / "password"
    password_file.write_bytes(PASSWORD.encode() + b"\r\n")
    password_file.chmod(0o600)
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    with SmtpPeer(replies=replies) as peer:
        extra = (pu.mail_settings(peer.port).replace("  from: hr@example.test\n", "")
                 + f"  from: {SENDER}\n  passwordFile: {password_file}\n")
        pu.write_config(workdir / "staffsync.yaml", jira.url, token=TOKEN, extra=extra)
        proc = run("process-users", "-c", "staffsync.yaml")
        lines = list(peer.lines)
    assert proc.returncode == 0, proc.stderr
    digest = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()
    want = base64.b64encode(f"{SENDER} {digest}".encode()).decode()
    assert want in lines, lines
    assert_no_secret("password file", proc, workdir)


CONFIG_WARNING = re.compile(r"^\[CONFIG\]\[Ошибка\]\S+ \S+ Файл (.*) хранит (.*), но его могут "
                            r"читать (.*) \(права (\d{4})\); исправьте: (.*)$", re.M)


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o604, True), (0o640, False),
                                          (0o600, False)])
def test_readable_configuration_with_a_secret_is_warned_about(run, workdir, jira, mode, warned):
    # The group of a file made by this test is the group the run has: only
    # "others" can make it warn here (a foreign group is covered by the unit tests).
    pu.write_staff(workdir / "staff.csv", [ORLOVA])
    config = workdir / "staffsync.yaml"
    pu.write_config(config, jira.url, token=TOKEN)
    config.chmod(mode)
    proc = run("process-users", "-c", "staffsync.yaml")
    # The warning is an error line: the run did not end clean.
    assert proc.returncode == (2 if warned else 0)
    _, err = pu.run_log(workdir)
    [folder] = workdir.glob("logs/*/*")
    found = CONFIG_WARNING.findall((folder / "error.log").read_text() if err else "")
    if not warned:
        assert found == [], found
        return
    assert found == [(str(config), "токен Jira", "все пользователи", f"{mode:04o}",
                      f"chmod o-rwx {config}")], found
    assert ORLOVA.login in pu.directory(jira), "a warning, not a refusal"
    assert_no_secret("warning", proc, workdir)
