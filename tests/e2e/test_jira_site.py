"""The Jira connection as a whole run uses it: the real binary against the sandbox.

One connection (and one TLS handshake) serves the whole run, the certificate is
checked against SSL_CERT_FILE, the token goes only to the site's host and never
reaches the console or the run log.
"""
import datetime

import pytest

from sandbox import Sandbox, header

TOKEN = "site-test-token-5c1d"
OFFICE = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"
GROUPS = "jira-developers,office-north"
DEFAULT_GROUP = "jira-software-users"
TODAY = datetime.date.today().isoformat()
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"


def prepare(workdir, url, count):
    rows = [HEADER] + [f"Сотрудник;Номер{i};user{i};user{i}@example.test;{OFFICE};Работает;{TODAY};"
                       for i in range(count)]
    (workdir / "staff.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    (workdir / "staffsync.yaml").write_text(
        f'host: "{url}"\ntoken: "{TOKEN}"\ndataFile: ./staff.csv\n'
        f'departmentsJira:\n  "{OFFICE}": "{GROUPS}"\n'
        f"processUsers:\n  defaultGroups: {DEFAULT_GROUP}\n", encoding="utf-8")
    (workdir / "staffsync.yaml").chmod(0o600)  # it holds the token


def run_text(result, workdir):
    logs = "".join(p.read_text(encoding="utf-8") for p in sorted(workdir.glob("logs/*/*/*.log")))
    return result.stdout.decode("utf-8") + result.stderr.decode("utf-8") + logs


def no_proxy_env():
    return {"HTTP_PROXY": "", "http_proxy": "", "HTTPS_PROXY": "", "https_proxy": ""}


@pytest.mark.parametrize("https", [False, True], ids=["http", "https"])
def test_one_connection_serves_the_whole_run(run, workdir, https):
    with Sandbox(https=https, token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
        prepare(workdir, jira.url, 20)
        env = no_proxy_env()
        if https:
            env["SSL_CERT_FILE"] = jira.cert_path
        result = run("process-users", "-c", "staffsync.yaml", extra_env=env)
        assert result.returncode == 0, result
        state = jira.state()
        # The site check (serverInfo, myself), the licence's seats before the
        # first create, then per employee: lookup, create, two office groups,
        # the default group.
        assert len(state["requests"]) == 2 + 1 + 20 * 5
        assert all(header(r, "Authorization") == f"Bearer {TOKEN}" for r in state["requests"])
        assert sorted(state["groups"][DEFAULT_GROUP]) == sorted(f"user{i}" for i in range(20))
        assert state["connections"] == 1
        assert state["handshakes"] == (1 if https else 0)
        assert TOKEN not in run_text(result, workdir)


def test_untrusted_certificate_refuses_the_run_without_leaking_the_token(run, workdir):
    with Sandbox(https=True, token=TOKEN, groups=[DEFAULT_GROUP]) as jira:
        prepare(workdir, jira.url, 2)
        result = run("process-users", "-c", "staffsync.yaml", extra_env=no_proxy_env())
        assert result.returncode == 1  # the site check fails before any change
        state = jira.state()
        assert state["requests"] == []
        assert state["failed_handshakes"] >= 1
        text = run_text(result, workdir)
        assert "the site cannot be reached: GET " + jira.url + "/rest/api/2/serverInfo: " in text
        assert "certificate" in text
        assert TOKEN not in text


def test_redirect_to_another_host_name_gets_no_token(run, workdir):
    with Sandbox(token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
        prepare(workdir, jira.url, 1)
        other = f"http://localhost:{jira.port}"
        jira.add_faults([{"method": "POST", "path": "^/rest/api/2/user$",
                          "redirect": other + "/rest/api/2/user", "status": 307, "times": 1}])
        result = run("process-users", "-c", "staffsync.yaml", extra_env=no_proxy_env())
        assert result.returncode == 2  # the create sent without the token is refused
        requests = jira.requests()
        moved = [r for r in requests if r["method"] == "POST" and r["path"] == "/rest/api/2/user"]
        assert len(moved) == 2, [(r["method"], r["target"]) for r in requests]
        assert header(moved[0], "Authorization") == f"Bearer {TOKEN}"
        assert header(moved[1], "Authorization") is None
        assert header(moved[1], "Host") == f"localhost:{jira.port}"
        assert moved[1]["body"] == moved[0]["body"]
        # Without the token, the other host refuses: the create fails with the status text only.
        text = run_text(result, workdir)
        assert ("ошибка обработки POST запроса по адресу " + jira.url + "/rest/api/2/user\n"
                "Ошибка: request failed. Please analyze the request body for more details. "
                "Status code: 401") in text
        assert TOKEN not in text


class SilentSite:
    """A listener that accepts connections, reads what comes and never
    answers: a hung application server, or a load balancer holding the socket."""

    def __init__(self):
        import socket
        import threading
        self._socket = socket
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self.listener.shutdown(self._socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for conn in self.held:
            conn.close()


def test_a_site_that_never_answers_refuses_the_run_within_the_limit(run, workdir):
    with SilentSite() as site:
        prepare(workdir, site.url, 2)
        result = run("process-users", "-c", "staffsync.yaml", "--request-timeout", "2", extra_env=no_proxy_env(),
                     timeout=60)
    # The site check is the first request: it ends at the limit and refuses the run.
    assert result.returncode == 1, result
    text = run_text(result, workdir)
    assert (f"the site cannot be reached: GET {site.url}/rest/api/2/serverInfo: the request did not complete "
            "within its time limit of 2 s (--request-timeout)") in text, text


def test_a_request_timeout_below_a_second_is_refused(run, workdir):
    prepare(workdir, "http://127.0.0.1:9", 1)
    result = run("process-users", "-c", "staffsync.yaml", "--request-timeout", "0", extra_env=no_proxy_env())
    text = run_text(result, workdir)
    assert ("Ошибка инициализации клиента Jira: предел времени запроса --request-timeout (requestTimeout) должен "
            "быть не меньше 1 секунды, а задано 0") in text, text


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_no_token_to_an_http_listener_behind_an_https_to_http_redirect(run, workdir, method):
    # A misconfigured reverse proxy sends the https site to plain http on the
    # same host: nothing is followed there, and the token stays encrypted.
    with Sandbox(https=True, token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira, \
            Sandbox(token=TOKEN) as plain:
        prepare(workdir, jira.url, 1)
        target = f"{plain.url}/rest/api/2/user" + ("?username=user0&expand=groups" if method == "GET" else "")
        jira.add_faults([{"method": method, "path": "^/rest/api/2/user$", "redirect": target,
                          "status": 302 if method == "GET" else 307}])
        env = dict(no_proxy_env(), SSL_CERT_FILE=jira.cert_path)
        result = run("process-users", "-c", "staffsync.yaml", extra_env=env)
        assert result.returncode in (0, 2), result
        assert plain.requests() == [], "the http listener receives nothing"
        text = run_text(result, workdir)
        assert (f"with a redirect to {target}; a request is not followed from https to http, where it and the token "
                "would travel unencrypted") in text, text
        assert TOKEN not in text
