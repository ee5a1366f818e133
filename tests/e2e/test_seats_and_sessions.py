"""The licence's seats before creates and the leaver's sessions after a
deactivation, end to end against the sandbox: held-back creates made by a
later run once seats are free, and sessions ended from Jira 9.11 only."""
import json
import time

import pytest

import test_process_users as pu
from test_process_users import day, jira  # noqa: F401 (the fixtures of a working day)

SESSIONS_LINE = "не умеет завершать сеансы пользователя"


def last_run(workdir):
    """(output.log, run.json) of the newest run in `workdir`."""
    folder = sorted(workdir.glob("logs/*/*"))[-1]
    return ((folder / "output.log").read_text(encoding="utf-8"),
            json.loads((folder / "run.json").read_text(encoding="utf-8")))


def session_requests(jira):
    return [r["path"] for r in jira.requests() if r["method"] == "DELETE" and "/user/session/" in r["path"]]


@pytest.mark.parametrize("version, ends", [("9.4.0", False), ("9.11.2", True), ("10.3.1", True)])
def test_a_deactivated_leaver_loses_its_sessions_from_9_11(run, day, jira, version, ends):
    jira.set_switches(version=version)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, proc.stderr  # Громов's office has no group
    out, report = last_run(day)
    assert session_requests(jira) == ([f"/rest/api/2/user/session/{pu.SOKOLOV.login}"] if ends else [])
    assert jira.state()["sessions_ended"] == ([pu.SOKOLOV.login] if ends else [])
    assert report["counts"]["deactivated"] == 1
    assert report["counts"]["sessionsEnded"] == (1 if ends else 0)
    assert out.count(SESSIONS_LINE) == (0 if ends else 1)
    assert ("Количество отключённых сотрудников с завершёнными сеансами - 1" in out) == ends


def test_a_failed_session_end_is_retried_by_the_next_run(run, day, jira):
    jira.add_faults([{"method": "DELETE", "path": f"^/rest/api/2/user/session/{pu.SOKOLOV.login}$",
                      "status": 403, "body": '{"errorMessages":["Forbidden"],"errors":{}}',
                      "content_type": "application/json"}])
    assert run("process-users", "-c", "staffsync.yaml").returncode == 2
    out, report = last_run(day)
    assert "не удалось завершить сеансы пользователя i.sokolov" in out
    assert {"login": pu.SOKOLOV.login, "step": "end-sessions"}.items() <= next(
        s for s in report["steps"] if s["step"] == "end-sessions").items()
    assert jira.state()["sessions_ended"] == []

    time.sleep(1.1)  # run logs are kept per second
    jira.clear_faults()
    jira.clear_requests()
    assert run("process-users", "-c", "staffsync.yaml").returncode == 2
    assert session_requests(jira) == [f"/rest/api/2/user/session/{pu.SOKOLOV.login}"]
    assert jira.state()["sessions_ended"] == [pu.SOKOLOV.login]


def test_creates_beyond_the_seats_wait_for_a_later_run(run, day, jira):
    # Four active accounts (Белова and three leavers) on five seats: Орлова
    # takes the last one, Ким waits.
    jira.set_switches(seats=5)
    assert run("process-users", "-c", "staffsync.yaml").returncode == 2
    out, report = last_run(day)
    assert "Учётная запись d.kim не создана: лицензия: мест 5, занято 5" in out
    users = jira.state()["users"]
    assert pu.ORLOVA.login in users and pu.KIM.login not in users
    assert report["counts"]["created"] == 1 and report["counts"]["pending"] >= 1

    # Соколов's deactivation freed a seat: the next run creates Ким.
    time.sleep(1.1)
    assert run("process-users", "-c", "staffsync.yaml").returncode == 2
    out, report = last_run(day)
    users = jira.state()["users"]
    assert users[pu.KIM.login]["active"] is True
    assert report["counts"]["created"] == 1
    assert "Лицензия Jira Software: мест 5, занято 4, свободно 1" in out
    assert "не создана: лицензия" not in out
