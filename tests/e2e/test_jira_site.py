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
        # Per employee: lookup, create, two office groups, the default group.
        assert len(state["requests"]) == 20 * 5
        assert all(header(r, "Authorization") == f"Bearer {TOKEN}" for r in state["requests"])
        assert sorted(state["groups"][DEFAULT_GROUP]) == sorted(f"user{i}" for i in range(20))
        assert state["connections"] == 1
        assert state["handshakes"] == (1 if https else 0)
        assert TOKEN not in run_text(result, workdir)


def test_untrusted_certificate_fails_every_request_without_leaking_the_token(run, workdir):
    with Sandbox(https=True, token=TOKEN, groups=[DEFAULT_GROUP]) as jira:
        prepare(workdir, jira.url, 2)
        result = run("process-users", "-c", "staffsync.yaml", extra_env=no_proxy_env())
        assert result.returncode == 2  # every step failed
        state = jira.state()
        assert state["requests"] == []
        assert state["failed_handshakes"] >= 1
        text = run_text(result, workdir)
        assert "No response returned: GET " + jira.url + "/rest/api/2/user?username=user0&expand=groups: " in text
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
