"""`staffsync status` as monitoring and an administrator use it: what the runs
remember, read without a run log, a lock or any file made; the exit status
that tells whether something is left to do; clearing abandoned steps under
the lock; a damaged state refused and left as it is.

The states here are written by the test in the documented format; times are
shown in the zone of TZ, fixed to Moscow (UTC+3 all year) for exact texts."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ZONE = {"TZ": "MSK-3"}

IVANOV_GROUPS = {
    "login": "ivanov", "step": "office-groups", "state": "pending", "attempts": 2,
    "firstFailure": {"at": "2025-01-30T06:00:12+03:00",
                     "error": "ошибка добавления пользователя ivanov в группу office-north"},
    "lastFailure": {"at": "2025-01-31T06:00:20+03:00", "error": "Jira: busy\nStatus code: 503"},
}
PETROVA_MAIL = {
    "login": "petrova", "step": "welcome-mail", "state": "in-flight", "attempts": 1,
    "firstFailure": None, "lastFailure": None,
}
IVANOV_MAIL = {
    "login": "Ivanov", "step": "welcome-mail", "state": "abandoned", "attempts": 8,
    "firstFailure": {"at": "2025-01-23T06:00:05+03:00", "error": "550 5.1.1 mailbox unavailable"},
    "lastFailure": {"at": "2025-01-31T06:00:21+03:00", "error": "550 5.1.1 mailbox unavailable"},
}
SIDOROV_OFF = {
    "login": "Сидоров", "step": "deactivate", "state": "abandoned", "attempts": 9,
    "firstFailure": {"at": "2025-01-23T05:40:00+03:00", "error": "Status code: 500"},
    "lastFailure": {"at": "2025-01-31T06:00:30+03:00", "error": "Status code: 500"},
}

LINE_GROUPS = ("  ivanov office-groups: ожидает повтора; попыток 2; первая неудача 2025-01-30 06:00:12 "
               "+03:00; последняя ошибка 2025-01-31 06:00:20 +03:00: Jira: busy Status code: 503\n")
LINE_MAIL = ("  petrova welcome-mail: в работе, исход неизвестен (запуск проверит его в Jira); "
             "попыток 1; неудач не было\n")
LINE_IVANOV_MAIL = ("  Ivanov welcome-mail: брошен; попыток 8; первая неудача 2025-01-23 06:00:05 +03:00; "
                    "последняя ошибка 2025-01-31 06:00:21 +03:00: 550 5.1.1 mailbox unavailable\n")
LINE_SIDOROV = ("  Сидоров deactivate: брошен; попыток 9; первая неудача 2025-01-23 05:40:00 +03:00; "
                "последняя ошибка 2025-01-31 06:00:30 +03:00: Status code: 500\n")
HOW_TO_CLEAR = ("Брошенные шаги больше не повторяются: сделайте их вручную, затем забудьте: staffsync status "
                "--clear=ЛОГИН (--clear='*' - все брошенные шаги)\n")
HEAD = ("Последний запуск: начат 2025-01-31 06:00:02 +03:00, закончен 2025-01-31 06:00:41 +03:00, "
        "код выхода 2, итог: завершён с ошибками\n"
        "Журнал последнего запуска: ./logs/31-01-2025/06-00-02\n"
        "Последний запуск с кодом выхода 0: 2025-01-30 06:00:39 +03:00\n"
        "Последний завершённый день: 2025-01-30\n"
        "Работающих сотрудников в файле последнего завершённого дня: 412\n")


def state(*steps):
    return {
        "format": "staffsync-state",
        "version": 1,
        "lastCompletedDay": "2025-01-30",
        "workingEmployees": 412,
        "lastRun": {"started": "2025-01-31T06:00:02+03:00", "finished": "2025-01-31T06:00:41+03:00",
                    "exitStatus": 2, "outcome": "завершён с ошибками",
                    "logFolder": "./logs/31-01-2025/06-00-02"},
        "lastSuccess": "2025-01-30T06:00:39+03:00",
        "steps": list(steps),
    }


def write_state(folder, doc):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "state.json"
    path.write_text(json.dumps(doc, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return path


def listing(folder, running="не идёт", steps=(), abandoned=()):
    out = f"Папка состояния: {folder}\nЗапуск сейчас: {running}\n" + HEAD
    out += f"Незавершённых шагов: {len(steps)}\n" + "".join(steps)
    out += f"Брошенных шагов: {len(abandoned)}\n" + "".join(abandoned)
    return out + (HOW_TO_CLEAR if abandoned else "")


def files(workdir):
    return sorted(str(p.relative_to(workdir)) for p in workdir.rglob("*"))


@pytest.mark.parametrize("args,folder", [
    ([], "state"),
    (["--state-dir", "var/state"], "var/state"),
], ids=["default folder", "--state-dir"])
def test_no_state_yet_is_nothing_pending(run, workdir, args, folder):
    r = run("status", *args)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == (f"Папка состояния: {folder}\nЗапуск сейчас: не идёт\n"
                                 f"Состояния ещё нет: ни один запуск не сохранил {folder}/state.json\n")
    assert r.stderr == b""
    assert files(workdir) == [], "no log folder, no state folder"

    r = run("status", "--clear=ivanov", *args)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().startswith("Состояния ещё нет: забывать нечего\nПапка состояния: ")
    assert files(workdir) == [], "clearing nothing takes no lock and makes no folder"


def test_pending_and_abandoned_steps_are_listed_and_fail_the_check(run, workdir):
    path = write_state(workdir / "state", state(IVANOV_GROUPS, PETROVA_MAIL, IVANOV_MAIL, SIDOROV_OFF))
    before = path.read_bytes()
    r = run("status", extra_env=ZONE)
    assert r.returncode == 2, r.stderr.decode()
    assert r.stdout.decode() == listing("state", steps=[LINE_GROUPS, LINE_MAIL],
                                        abandoned=[LINE_IVANOV_MAIL, LINE_SIDOROV])
    assert r.stderr == b""
    assert path.read_bytes() == before
    assert files(workdir) == ["state", "state/state.json"], "reading takes no lock and logs nothing"


def test_a_state_with_nothing_left_passes_the_check(run, workdir):
    write_state(workdir / "state", state())
    r = run("status", extra_env=ZONE)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == listing("state")

    first_day = {"format": "staffsync-state", "version": 1, "lastCompletedDay": None,
                 "workingEmployees": None, "lastRun": None, "lastSuccess": None, "steps": []}
    write_state(workdir / "state", first_day)
    r = run("status", extra_env=ZONE)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == ("Папка состояния: state\nЗапуск сейчас: не идёт\n"
                                 "Последний запуск: не записан\n"
                                 "Последний запуск с кодом выхода 0: не было\n"
                                 "Последний завершённый день: не было\n"
                                 "Работающих сотрудников в файле последнего завершённого дня: неизвестно\n"
                                 "Незавершённых шагов: 0\nБрошенных шагов: 0\n")


ADVICE = ("Файл оставлен как есть: восстановите его из резервной копии или исправьте; чтобы начать "
          "заново, переименуйте его (например, в state.json.broken) - тогда следующий запуск поведёт "
          "себя как первый: без навёрстывания пропущенных дней и без повторов незавершённых шагов")


@pytest.mark.parametrize("content,what", [
    ('{"format": "staffsync-state", "version": 1, "lastComp',
     "это не JSON: parse error at line 1, column "),
    (json.dumps(dict(state(), version=3)),
     "версия формата 3, а эта программа знает только версии 1 и 2: файл записан другой версией staffsync; "
     "запустите ту версию, что его записала. "),
    (json.dumps(state(dict(IVANOV_GROUPS, step="groups")), ensure_ascii=False),
     'поле "steps[0].step": неизвестный шаг "groups" (известны create, reactivate, office-groups, '
     'default-groups, welcome-mail, deactivate, lookup, end-sessions). '),
    (json.dumps(dict(state(), lastCompletedDay="30.01.2025")),
     'поле "lastCompletedDay": ожидается день в форме YYYY-MM-DD, а записано "30.01.2025". '),
], ids=["cut short", "newer version", "unknown step", "day in another form"])
def test_damaged_state_is_refused_and_left_as_it_is(run, workdir, content, what):
    folder = workdir / "state"
    folder.mkdir()
    path = folder / "state.json"
    path.write_text(content, encoding="utf-8")
    for args in (["status"], ["status", "--clear=*"]):
        r = run(*args)
        assert r.returncode == 1, args
        assert r.stdout == b"", args
        err = r.stderr.decode()
        assert err.count("\n") == 1 and err.endswith(ADVICE + "\n"), err
        assert f" файл состояния state/state.json не прочитать: {what}" in err, err
        assert path.read_text(encoding="utf-8") == content, "the file is left byte for byte"
    assert files(workdir) == ["state", "state/state.json"]


def test_symbolic_link_in_place_of_the_folder_is_refused(run, workdir):
    write_state(workdir / "elsewhere", state())
    (workdir / "state").symlink_to(workdir / "elsewhere")
    r = run("status")
    assert r.returncode == 1
    assert r.stderr.decode().endswith(
        " не удалось открыть папку состояния state: state: is a symbolic link, not a folder; "
        "staffsync does not follow it\n")


def test_clear_forgets_abandoned_steps_of_one_login_or_of_all(run, workdir):
    path = write_state(workdir / "state", state(IVANOV_GROUPS, IVANOV_MAIL, SIDOROV_OFF))

    # One login, compared without regard to case; its pending step stays.
    r = run("status", "--clear=IVANOV", extra_env=ZONE)
    assert r.returncode == 2, r.stderr.decode()
    assert r.stdout.decode() == ("Забыт брошенный шаг:" + LINE_IVANOV_MAIL[1:] +
                                 listing("state", steps=[LINE_GROUPS], abandoned=[LINE_SIDOROV]))
    saved = json.loads(path.read_text(encoding="utf-8"))
    assert [(s["login"], s["step"]) for s in saved["steps"]] == [("ivanov", "office-groups"),
                                                                  ("Сидоров", "deactivate")]
    assert saved["lastCompletedDay"] == "2025-01-30" and saved["workingEmployees"] == 412
    assert oct(path.stat().st_mode & 0o777) == "0o640"

    # A login with nothing abandoned: nothing changes.
    before = path.read_bytes()
    r = run("status", "--clear=ivanov", extra_env=ZONE)
    assert r.returncode == 2
    assert r.stdout.decode().startswith("Брошенных шагов у ivanov нет: ничего не изменено\nПапка состояния: ")
    assert path.read_bytes() == before

    # Cyrillic logins fold too; "*" takes every login.
    r = run("status", "--clear=сИДОРОВ", extra_env=ZONE)
    assert r.stdout.decode().startswith("Забыт брошенный шаг:" + LINE_SIDOROV[1:])
    write_state(workdir / "state", state(PETROVA_MAIL, IVANOV_MAIL, SIDOROV_OFF))
    r = run("status", "--clear=*", extra_env=ZONE)
    assert r.returncode == 2, "the in-flight step is still to settle"
    assert r.stdout.decode() == ("Забыт брошенный шаг:" + LINE_IVANOV_MAIL[1:] +
                                 "Забыт брошенный шаг:" + LINE_SIDOROV[1:] +
                                 listing("state", steps=[LINE_MAIL]))
    write_state(workdir / "state", state(SIDOROV_OFF))
    r = run("status", "--clear=*", extra_env=ZONE)
    assert r.returncode == 0
    assert r.stdout.decode().endswith("Незавершённых шагов: 0\nБрошенных шагов: 0\n")
    assert sorted(os.listdir(workdir / "state")) == ["lock", "state.json"], "no temporary file is left"
    assert not (workdir / "logs").exists()


HOLDER = textwrap.dedent("""
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.ftruncate(fd, 0)
    os.write(fd, f"pid: {os.getpid()}\\nstarted: 2025-01-31T06:00:02+03:00\\n".encode())
    print("locked", flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def lock_holder(workdir):
    """Another process holding the state folder's lock, as a run does."""
    (workdir / "state").mkdir(exist_ok=True)
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(workdir / "state" / "lock")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"locked\n"
    yield proc
    proc.stdin.close()
    proc.wait(timeout=10)


def test_a_run_holding_the_lock_is_shown_and_clear_waits_for_it(run, workdir, lock_holder):
    path = write_state(workdir / "state", state(IVANOV_GROUPS, SIDOROV_OFF))
    before = path.read_bytes()
    holder = f"процесс {lock_holder.pid}, начат 2025-01-31 06:00:02 +03:00"

    r = run("status", extra_env=ZONE)
    assert r.returncode == 2, r.stderr.decode()
    assert r.stdout.decode() == listing("state", running=f"идёт ({holder})", steps=[LINE_GROUPS],
                                        abandoned=[LINE_SIDOROV])

    r = run("status", "--clear=*", extra_env=ZONE)
    assert r.returncode == 3
    assert r.stdout == b""
    assert r.stderr.decode().endswith(
        f" папка состояния state занята: идёт другой запуск staffsync ({holder}); ничего не изменено\n")
    assert path.read_bytes() == before

    # However the run ends (here kill -9), the kernel releases its lock; the
    # pid left in the lock file holds nothing.
    lock_holder.kill()
    lock_holder.wait(timeout=10)
    r = run("status", "--clear=*", extra_env=ZONE)
    assert r.returncode == 2, r.stderr.decode()
    assert "Запуск сейчас: не идёт\n" in r.stdout.decode()
    assert "Брошенных шагов: 0\n" in r.stdout.decode()


def test_status_reads_no_secret(run, workdir, tmp_path):
    # Monitoring runs status from an account that may not read the token:
    # the configuration's tokenFile and passwordFile are not opened.
    write_state(workdir / "state", state())
    (workdir / "staffsync.yaml").write_text(
        f"tokenFile: {tmp_path}/unreadable-token\n"
        f"send-email:\n  passwordFile: {tmp_path}/unreadable-password\n", encoding="utf-8")
    r = run("status", "-c", "staffsync.yaml", extra_env=ZONE)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == listing("state")
    assert r.stderr == b""


def test_control_characters_in_the_state_are_shown_escaped(run, workdir):
    # A login and an error text from the staff file and from Jira: each step
    # stays one line, and no escape sequence reaches the terminal.
    forged = {
        "login": "evil\n  admin deactivate: брошен\x1b[2J", "step": "deactivate", "state": "pending",
        "attempts": 1,
        "firstFailure": {"at": "2025-01-31T06:00:20+03:00", "error": "Jira: \x1b]0;title\x07\u202eesrever"},
        "lastFailure": {"at": "2025-01-31T06:00:20+03:00", "error": "Jira: \x1b]0;title\x07\u202eesrever"},
    }
    write_state(workdir / "state", state(forged))
    r = run("status", extra_env=ZONE)
    assert r.returncode == 2, r.stderr.decode()
    line = ("  evil\\n  admin deactivate: брошен\\x1b[2J deactivate: ожидает повтора; попыток 1; первая неудача "
            "2025-01-31 06:00:20 +03:00; последняя ошибка 2025-01-31 06:00:20 +03:00: "
            "Jira: \\x1b]0;title\\x07\\u202eesrever\n")
    assert r.stdout.decode() == listing("state", steps=[line])
