"""No verdict without proof, end to end: the real binary against the Jira
sandbox. A run proves the site is Jira before its first change; a lookup's 404
means "no such account" only in Jira's own words; a record of another user
settles nothing. Each row ends with a refusal or a failed step, never with
exit 0 and a leaver left active.
"""
import json
import shutil
import socket

import pytest

import test_process_users as pu
from sandbox import Sandbox

ORLOVA, SOKOLOV = pu.ORLOVA, pu.SOKOLOV  # a hire of today, a leaver of yesterday
SITE_CHECK = [("GET", "/rest/api/2/serverInfo"), ("GET", "/rest/api/2/myself")]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def jira():
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as s:
        s.seed_user(SOKOLOV.login, SOKOLOV.mail, SOKOLOV.full_name, groups=["jira-developers"])
        s.seed_user("someone.else", "someone.else@example.test", "Кто-то Другой", active=False)
        yield s


def day(workdir, host, token=pu.TOKEN):
    pu.write_staff(workdir / "staff.csv", [ORLOVA, SOKOLOV])
    pu.write_config(workdir / "staffsync.yaml", host, token=token)


def state(workdir):
    path = workdir / "state" / "state.json"
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else {}


def run_json(workdir):
    (path,) = sorted(workdir.glob("logs/*/*/run.json"))
    return json.loads(path.read_text(encoding="utf-8"))


def writes(jira):
    return [r for r in jira.requests() if r["method"] != "GET"]


def clear_logs(workdir):
    """So that pu.run_log reads the next run's log."""
    shutil.rmtree(workdir / "logs")


# label -> (switches, host suffix or None for a closed port, token, what the refusal names)
REFUSALS = {
    "a wrong context path": ({"context_path": "/jira"}, "", pu.TOKEN,
                             ["{url}/rest/api/2/serverInfo: the site answered 404 Not Found with text/html",
                              "a wrong context path in the site address"]),
    "a login page in front of Jira": ({"login_redirect": True}, "", pu.TOKEN,
                                      ["{url}/rest/api/2/serverInfo: the site answered 200 OK with text/html",
                                       "the request was sent on to {url}/login.jsp"]),
    "a token Jira refuses": ({}, "", "not-the-token",
                             ["{url}/rest/api/2/serverInfo: the site answered 401 Unauthorized",
                              "Jira refused the token"]),
    "no site at all": ({}, None, pu.TOKEN,
                       ["the site cannot be reached: GET {url}/rest/api/2/serverInfo: "]),
}


@pytest.mark.parametrize("label", list(REFUSALS))
def test_a_site_that_is_not_proven_refuses_the_run_before_any_change(run, workdir, jira, label):
    switches, suffix, token, named = REFUSALS[label]
    host = jira.url + suffix if suffix is not None else f"http://127.0.0.1:{closed_port()}"
    if switches:
        jira.set_switches(**switches)
    day(workdir, host, token)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 1, (label, proc.stderr)
    out, err = pu.run_log(workdir)
    refusal = pu.users(f"Запуск остановлен: сайт Jira по адресу {host} не подтвердил, что это Jira: ",
                       error=True).rstrip("\n")
    assert refusal in out and err.startswith(refusal), (label, err)
    for piece in named:
        assert piece.format(url=host) in err, (label, piece, err)
    assert "[CSV_parser]" not in out, "the staff file is not read before the site is proven"
    assert writes(jira) == [], label
    # serverInfo at most (and the login page it was sent on to): nothing after the refusal.
    assert {r["path"] for r in jira.requests()} <= {"/rest/api/2/serverInfo", "/login.jsp"}, label
    assert state(workdir).get("lastCompletedDay") is None, "the day is not completed"
    assert run_json(workdir)["site"] is None
    assert jira.state()["users"][SOKOLOV.login]["active"] is True

    # Once the site answers as Jira, the next run catches the day up.
    if label == "no site at all":
        return
    jira.reset()
    jira.seed_user(SOKOLOV.login, SOKOLOV.mail, SOKOLOV.full_name, groups=["jira-developers"])
    clear_logs(workdir)
    day(workdir, jira.url)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 0, proc.stderr
    out, _ = pu.run_log(workdir)
    assert pu.users(f"Jira 9.12.2 (DataCenter) по адресу {jira.url}, токен учётной записи admin") in out
    assert pu.site_requests(jira)[:2] == SITE_CHECK
    assert jira.state()["users"][SOKOLOV.login]["active"] is False
    assert state(workdir)["lastCompletedDay"] == pu.TODAY.isoformat()
    assert run_json(workdir)["site"] == {"jiraVersion": "9.12.2", "deploymentType": "DataCenter",
                                         "caller": "admin"}


def test_a_site_under_its_context_path_is_served(run, workdir, jira):
    jira.set_switches(context_path="/jira", version="10.3.1")
    day(workdir, jira.url + "/jira")
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 0, proc.stderr
    out, err = pu.run_log(workdir)
    assert err is None
    assert pu.users(f"Jira 10.3.1 (DataCenter) по адресу {jira.url}/jira, токен учётной записи admin") in out
    assert [(r["method"], r["path"]) for r in jira.requests()][:2] == [(m, "/jira" + p) for m, p in SITE_CHECK]
    assert jira.state()["users"][SOKOLOV.login]["active"] is False
    assert run_json(workdir)["site"]["jiraVersion"] == "10.3.1"


# label -> (sandbox set-up, the text the failed step logs)
LOOKUPS = {
    "a proxy's HTML 404 for the leaver": (
        lambda jira: jira.add_faults([{"method": "GET", "path": "^/rest/api/2/user$",
                                       "query": f"username={SOKOLOV.login}&", "status": 404,
                                       "content_type": "text/html", "body": "<h1>404 Not Found</h1>"}]),
        [SOKOLOV], "the site answered 404 Not Found, but not with Jira's answer for an unknown user"),
    "another user's record for the leaver and the hire": (
        lambda jira: jira.set_switches(foreign_record="someone.else"),
        [ORLOVA, SOKOLOV], "Jira answered with the record of 'someone.else' for '{login}'"),
}


@pytest.mark.parametrize("label", list(LOOKUPS))
def test_a_lookup_without_proof_fails_the_step_and_the_next_run_retries(run, workdir, jira, label):
    arrange, failed, text = LOOKUPS[label]
    arrange(jira)
    day(workdir, jira.url)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, (label, proc.stderr)
    out, err = pu.run_log(workdir)
    for person in failed:
        assert text.format(login=person.login) in err, (label, person.login, err)
        assert person.printed() in out.split("Список сотрудников с ошибками:\n", 1)[1], (label, person.login)
    assert f"Учётная запись {SOKOLOV.login} уже отключена" not in out, "never taken for already deactivated"
    assert f"Пользователь {ORLOVA.login} уже существует" not in out, "never taken for an existing account"
    assert pu.users("Количество отключенных сотрудников - 0") in out
    assert all(r["method"] != "PUT" for r in jira.requests()), "no leaver write settled by another's record"
    assert jira.state()["users"][SOKOLOV.login]["active"] is True
    assert jira.state()["users"]["someone.else"]["active"] is False

    # With the site answering as Jira again, the next run closes the account.
    jira.clear_faults()
    jira.set_switches(foreign_record=None)
    clear_logs(workdir)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 0, (label, proc.stderr, pu.run_log(workdir)[1])
    users = jira.state()["users"]
    assert users[SOKOLOV.login]["active"] is False, label
    assert ORLOVA.login in users, label
