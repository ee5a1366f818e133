"""Control characters from outside (the staff file, Jira's answers) reach the
run log, the console, run.json and `status` escaped: one log entry stays one
entry, no line can be forged, and no escape sequence reaches a terminal.
A login that holds a control character is an error of its row: no request
is sent for it."""
import json

import pytest

import test_process_users as pu
from sandbox import Sandbox

WORKS, GONE = pu.WORKS, pu.GONE
FORGED = "[USERS][Ошибка] forged"
# A terminal title, a red colour, a screen wipe and a right-to-left override.
NASTY = "\x1b]0;owned\x07\x1b[31m\x1b[2J\u202e"
NASTY_SHOWN = "\\x1b]0;owned\\x07\\x1b[31m\\x1b[2J\\u202e"
RAW = ["\x1b", "\x07", "\u202e", "\r"]


@pytest.fixture
def jira():
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as s:
        yield s


def quoted_row(values):
    return ";".join('"' + v.replace('"', '""') + '"' for v in values)


def test_control_characters_are_escaped_everywhere(run, workdir, jira):
    evil = pu.Person("Злов", "Зло", "x.evil\n" + FORGED, pu.OFFICE_DEV, WORKS, pu.TODAY)
    # Unmapped office: the name is printed in the closing error list.
    painted = pu.Person("Краснов" + NASTY, "Кир", "k.red", pu.OFFICE_NEW, WORKS, pu.TODAY)
    # A leaver: the name is printed in the list of those to deactivate.
    gone = pu.Person("Уходов" + NASTY, "Ушёл", "u.gone", pu.OFFICE_DEV, GONE, pu.LAST_YEAR, pu.YESTERDAY)
    hire = pu.ORLOVA
    lines = [";".join(pu.HEADER)] + [quoted_row(p.row()) for p in (hire, evil, painted, gone)]
    (workdir / "staff.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    pu.write_config(workdir / "staffsync.yaml", jira.url)
    jira.seed_user(gone.login, gone.mail, "Уходов Ушёл")
    # Jira (or a proxy in front of it) answers the create with a page that
    # would forge a line and steer the terminal.
    jira.add_faults([dict(method="POST", path="^/rest/api/2/user$", status=500, times=1,
                          reason="Internal Server Error", content_type="text/plain",
                          body="busy" + NASTY + "\n" + FORGED + "\r\n")])

    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, proc.stderr.decode()
    stdout = proc.stdout.decode()
    out, err = pu.run_log(workdir)
    folder = sorted(workdir.glob("logs/*/*"))[0]
    report = (folder / "run.json").read_text(encoding="utf-8")
    for label, text in [("stdout", stdout), ("output.log", out), ("error.log", err), ("run.json", report)]:
        for raw in RAW:
            assert raw not in text, (label, repr(raw))
        # Every line is an entry of the log, or the second line of one of
        # our own two-line messages: none begins with a forged prefix.
        assert not any(line.startswith(FORGED) for line in text.splitlines()), label

    # No request was sent for the login with a line feed.
    assert not any("x.evil" in r["path"] + "?" + r["query"] for r in jira.requests())
    assert ('[PARSE][Ошибка] строка 3: в логине "x.evil\\n[USERS][Ошибка] forged" управляющий символ; '
            "сотрудник не передаётся в Jira и внесён в список ошибок\n") in err
    # The failed create names Jira's page escaped, on the error line.
    assert ("500 Internal Server Error: busy" + NASTY_SHOWN + "\\n" + FORGED + "\\r\\n\n") in err
    # The closing lists show the staff file's values escaped.
    assert f"Краснов{NASTY_SHOWN} Кир Кир k.red" in out
    assert f"Уходов{NASTY_SHOWN} Ушёл Ушёл u.gone" in out
    assert "x.evil\\n[USERS][Ошибка] forged" in out
    steps = json.loads(report)["steps"]
    failed = [s for s in steps if s["outcome"] == "failed"]
    assert failed and (NASTY_SHOWN in failed[0]["error"]), steps


def test_run_json_escapes_bidirectional_controls(run, workdir, jira):
    # Jira's JSON words with a right-to-left override and an isolate: the
    # error text keeps them escaped, and run.json holds no raw one.
    pu.write_staff(workdir / "staff.csv", [pu.ORLOVA])
    pu.write_config(workdir / "staffsync.yaml", jira.url)
    jira.add_faults([dict(method="POST", path="^/rest/api/2/user$", status=400, times=1,
                          body={"errorMessages": ["name\u202etxt.exe\u2066x\u2069"], "errors": {}})])
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, proc.stderr.decode()
    report = next(workdir.glob("logs/*/*/run.json")).read_bytes()
    for raw in ("\u202e", "\u2066", "\u2069"):
        assert raw.encode() not in report
    assert "name\\u202etxt.exe\\u2066x\\u2069" in json.loads(report)["steps"][0]["error"]
