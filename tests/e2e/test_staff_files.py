"""Staff files as HR really exports them, through the real binary.

A file the run cannot use is refused before any change: an error line that
names the problem, exit status 1, and no request to the sandbox. Row problems
are logged with their line and the run goes on. The mass-deactivation guard
stops a status column filled down by mistake.
"""
import datetime
import os
import re
import shutil
import threading

import pytest

from sandbox import Sandbox

TOKEN = "staff-files-token"
TODAY = datetime.date.today()
YESTERDAY = TODAY - datetime.timedelta(days=1)
LONG_AGO = datetime.date(2019, 3, 1)
OFFICE = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"
GROUP = "jira-developers"
DEFAULT_GROUP = "jira-software-users"
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"
WORKS, GONE = "Работает", "Не работает"
STOPPED = "[USERS][Ошибка] Ничего не изменено: запуск завершён с ошибкой\n"
STAMP = re.compile(r"^(\[[^\]\n]*\]\[(?:Инфо|Ошибка)\])\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)


def row(login, status=WORKS, hired=LONG_AGO, dismissed="", surname="Иванов", name="Иван"):
    hired = hired.isoformat() if isinstance(hired, datetime.date) else hired
    dismissed = dismissed.isoformat() if isinstance(dismissed, datetime.date) else dismissed
    return f"{surname};{name};{login};{login}@example.test;{OFFICE};{status};{hired};{dismissed}"


def staff_text(*rows):
    return "\n".join((HEADER,) + rows) + "\n"


@pytest.fixture
def jira():
    with Sandbox(token=TOKEN, groups=[GROUP, DEFAULT_GROUP]) as s:
        yield s


def configure(workdir, url, staff):
    (workdir / "staff.csv").write_bytes(staff if isinstance(staff, bytes) else staff.encode("utf-8"))
    (workdir / "staffsync.yaml").write_text(
        f'host: "{url}"\ntoken: "{TOKEN}"\ndataFile: ./staff.csv\n'
        f'departmentsJira:\n  "{OFFICE}": "{GROUP}"\n'
        f"processUsers:\n  defaultGroups: {DEFAULT_GROUP}\n", encoding="utf-8")
    (workdir / "staffsync.yaml").chmod(0o600)  # it holds the token


def run_log(workdir):
    """(output.log, error.log) of the only run in `workdir`, stamps removed."""
    folders = sorted(workdir.glob("logs/*/*"))
    assert len(folders) == 1, folders
    out = (folders[0] / "output.log").read_text(encoding="utf-8")
    err_path = folders[0] / "error.log"
    err = err_path.read_text(encoding="utf-8") if err_path.exists() else ""
    return STAMP.sub(r"\1 ", out), STAMP.sub(r"\1 ", err)


def parse_error(text):
    return f"[PARSE][Ошибка] {text}\n"


MISSPELT = HEADER.replace("ДатаПриёма", "ДатаПриема").replace("СтатусРабота", "СтатусРабота ")
FOUND = ";".join(f'"{name}"' for name in MISSPELT.split(";"))
UTF8_ADVICE = "; сохраните его в кодировке UTF-8"

DAMAGED = [
    # label, file bytes, the [PARSE] error text
    ("a Windows-1251 export", staff_text(row("a.ivanov")).encode("cp1251"),
     "файл ./staff.csv не в кодировке UTF-8: в строке 1, байт 1 (0xD4) не начинает символ UTF-8 "
     "(так выглядит выгрузка в кодировке Windows-1251)" + UTF8_ADVICE),
    ("a UTF-16 export", staff_text(row("a.ivanov")).encode("utf-16"),
     "файл ./staff.csv не в кодировке UTF-8: он начинается с метки порядка байтов UTF-16LE (FF FE)"
     + UTF8_ADVICE),
    ("a UTF-32 export", staff_text(row("a.ivanov")).encode("utf-32"),
     "файл ./staff.csv не в кодировке UTF-8: он начинается с метки порядка байтов UTF-32LE (FF FE 00 00)"
     + UTF8_ADVICE),
    ("UTF-16 without a mark", staff_text(row("a.ivanov")).encode("utf-16-le"),
     "файл ./staff.csv не в кодировке UTF-8: в строке 1, байт 16 — нулевой байт (так выглядит UTF-16 "
     "или UTF-32 без метки порядка байтов)" + UTF8_ADVICE),
    ("an empty file", b"", "файл ./staff.csv: в нём нет ни одной строки, даже заголовка"),
    ("one line break", b"\r\n", "файл ./staff.csv: в нём нет ни одной строки, даже заголовка"),
    ("a header alone", (HEADER + "\n").encode(),
     "файл ./staff.csv: в нём только заголовок, ни одной строки с сотрудником"),
    ("a trailing blank and е for ё in the header",
     (MISSPELT + "\n" + row("a.ivanov") + "\n").encode(),
     f'файл ./staff.csv: в заголовке нет столбцов "СтатусРабота", "ДатаПриёма"; найден заголовок: {FOUND}'),
    ("a title row above the header", ("Сотрудники на 17.12;;;;;;;\n" + staff_text(row("a.ivanov"))).encode(),
     'файл ./staff.csv: в заголовке нет столбцов "Фамилия", "Имя", "AD_UserID", "Email", '
     '"Офис_минус_1_GUID", "СтатусРабота", "ДатаПриёма", "ДатаУвольнения"; найден заголовок: '
     '"Сотрудники на 17.12";"";"";"";"";"";"";""'),
    # Past the first 64 KiB that the encoding check reads: a NUL in a name
    # would otherwise be sent to Jira.
    ("a NUL byte deep in the file",
     staff_text(*[row(f"u{i}") for i in range(700)], row("x.nul", name="Ив\0ан")).encode(),
     "ошибка чтения файла ./staff.csv\nОшибка: в строке 702, байт 18 — нулевой байт; в файле сотрудников его "
     "не бывает (так выглядит выгрузка в UTF-16 или повреждённый файл)"),
    ("a file cut inside a quoted value",
     (staff_text(row("a.ivanov"), row("b.petrov")) + 'Петров;"Пётр').encode(),
     "ошибка чтения файла ./staff.csv\nОшибка: parse error on line 4, column 23: "
     'extraneous or missing " in quoted-field'),
]


@pytest.mark.parametrize("label, content, message", DAMAGED, ids=[d[0] for d in DAMAGED])
@pytest.mark.parametrize("dry", [False, True], ids=["real", "dry"])
def test_unusable_file_is_refused_before_any_change(run, workdir, jira, label, content, message, dry):
    configure(workdir, jira.url, content)
    proc = run("process-users", "-c", "staffsync.yaml", *(["--dry-run"] if dry else []))
    assert proc.returncode == 1, label
    out, err = run_log(workdir)
    assert err == parse_error(message) + STOPPED, label
    assert out.endswith(parse_error(message) + STOPPED), label
    assert "[USERS][Инфо] Обрабатываем" not in out, label
    # A real run has proven the site (it does so before reading the file);
    # nothing else is sent.
    sent = [(r["method"], r["path"]) for r in jira.requests()]
    assert sent == ([] if dry else [("GET", "/rest/api/2/serverInfo"), ("GET", "/rest/api/2/myself")]), label


def test_row_problems_are_reported_and_bad_names_stay_out_of_jira(run, workdir, jira):
    jira.seed_user("g.broken", "g.broken@example.test", "Сломанов Глеб")
    jira.seed_user("l.gone", "l.gone@example.test", "Уходов Лев")
    staff = staff_text(
        row("a.today", hired=TODAY),                                  # line 2: fine
        row("b.dots", hired=TODAY.strftime("%d.%m.%Y")),              # line 3: spreadsheet date
        row("c.blank", status="Работает ", hired=TODAY),              # line 4: stray blank
        row("d.leave", status="Декрет"),                              # line 5: another status
        row("e.blank", status="Работает ", hired=TODAY),              # line 6: the same blank
        "",                                                           # line 7: skipped, counted
        '"Новиков";"Ян";"f.quoted";"f@example.test";"' + OFFICE + '";"Работает";"'
        + TODAY.isoformat() + '";""',                                 # line 8: quoted, fine
    ).encode() + (
        # line 9: a leaver whose first name came through in Windows-1251
        "Сломанов;".encode() + "Глеб".encode("cp1251")
        + f";g.broken;g@example.test;{OFFICE};{GONE};;{YESTERDAY.isoformat()}\n".encode()
    ) + (row("l.gone", status=GONE, dismissed=YESTERDAY) + "\n").encode()  # line 10: fine
    configure(workdir, jira.url, staff)
    proc = run("process-users", "-c", "staffsync.yaml")
    # Rows that could not be used stand in the error list.
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(workdir)
    today = TODAY.isoformat()
    near = ('строка {}: статус "Работает " отличается от "Работает" пробелами или переводом строки; '
            "сотрудник не обрабатывается и внесён в список ошибок")
    notes = [
        parse_error(f'строка 3: в столбце ДатаПриёма значение "{TODAY.strftime("%d.%m.%Y")}" не дата в '
                    f"форме ГГГГ-ММ-ДД (например, {today})"),
        parse_error(near.format(4)),
        parse_error(near.format(6)),
        parse_error("строка 9: значение столбца Имя не в кодировке UTF-8 (байт 1 значения); сотрудник не "
                    "передаётся в Jira и внесён в список ошибок"),
        '[PARSE][Инфо] статус "Декрет" не "Работает" и не "Не работает" (строк: 1, первая — 5); '
        "такие сотрудники не обрабатываются\n",
    ]
    assert "".join(notes) in out
    assert err.startswith("".join(n for n in notes if "[Ошибка]" in n))
    # A hire whose date or status cannot be read is never dropped in silence:
    # each such employee stands in the error list once.
    assert "Количество сотрудников c ошибками - 4\n" in out
    listed = " ".join(f"{{{OFFICE} Иванов Иван Иван {login} {login}@example.test false}}"
                      for login in ("b.dots", "c.blank", "e.blank"))
    assert (f"Список сотрудников с ошибками:\n[{listed} {{{OFFICE} Сломанов \ufffd\ufffd\ufffd\ufffd "
            f"\ufffd\ufffd\ufffd\ufffd g.broken g@example.test false}}]\n") in out
    # The good rows went through; the broken name never reached Jira.
    paths = [r["path"] + "?" + r["query"] for r in jira.requests()]
    assert not any("g.broken" in p for p in paths)
    users = jira.state()["users"]
    assert users["g.broken"]["active"] is True and users["g.broken"]["displayName"] == "Сломанов Глеб"
    assert users["l.gone"]["active"] is False
    assert {"a.today", "f.quoted"} <= set(users) and "b.dots" not in users and "c.blank" not in users


def filled_down(workdir, url):
    """Two real leavers and 41 working people marked dismissed by a filled-down
    status column (their last-day cells are empty); everyone has an account."""
    rows = [row("real0", status=GONE, dismissed=YESTERDAY), row("real1", status=GONE, dismissed=YESTERDAY)]
    rows += [row(f"slip{i}", status=GONE) for i in range(41)]
    rows += [row("keeper")]  # the one row above the slip
    configure(workdir, url, staff_text(*rows))
    return ["real0", "real1"] + [f"slip{i}" for i in range(41)]


def test_guard_stops_a_filled_down_status_and_a_higher_limit_lets_it_through(run, workdir, jira):
    logins = filled_down(workdir, jira.url)
    for login in logins + ["keeper"]:
        jira.seed_user(login, f"{login}@example.test", "Иванов Иван")
    guard = ("[USERS][Ошибка] Запуск остановлен: он отключил бы учётных записей: 43, а предел "
             "--max-deactivations (maxDeactivations) - 30. Если так и должно быть, запустите ещё раз с "
             "--max-deactivations=43 (0 снимает предел)\n")

    proc = run("process-users", "-c", "staffsync.yaml", "--disable-all")
    assert proc.returncode == 1
    out, err = run_log(workdir)
    assert out.endswith(guard + STOPPED)
    assert err.endswith(guard + STOPPED)
    # The accounts were read to count those that would change; none was written.
    assert {r["method"] for r in jira.requests()} == {"GET"}
    assert all(u["active"] for u in jira.state()["users"].values())

    # Without --disable-all only yesterday's two leavers are deactivated; the
    # 41 whose last day cannot be read stand in the error list.
    shutil.rmtree(workdir / "logs")
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2
    out, _ = run_log(workdir)
    assert "Количество сотрудников c ошибками - 41\n" in out
    assert [u for u, v in jira.state()["users"].items() if not v["active"]] == ["real0", "real1"]

    # The administrator who means it raises the limit for one run; the two
    # already deactivated are read and left alone.
    shutil.rmtree(workdir / "logs")
    proc = run("process-users", "-c", "staffsync.yaml", "--disable-all", "--max-deactivations=43")
    assert proc.returncode == 2, "deactivated as asked, and their dates are still errors of the file"
    out, _ = run_log(workdir)
    assert "Количество отключенных сотрудников - 41\n" in out
    assert "Учётных записей, которые уже отключены или которых нет в Jira: 2; их не трогаем\n" in out
    users = jira.state()["users"]
    assert [u for u in logins if users[u]["active"]] == [] and users["keeper"]["active"] is True


def test_a_file_with_nobody_working_is_refused(run, workdir, jira):
    configure(workdir, jira.url, staff_text(row("a", status=GONE, dismissed=LONG_AGO),
                                            row("b", status=GONE, dismissed=LONG_AGO)))
    proc = run("process-users", "-c", "staffsync.yaml", "--disable-all", "--dry-run")
    assert proc.returncode == 1
    out, _ = run_log(workdir)
    assert out.endswith(
        '[USERS][Ошибка] Запуск остановлен: в файле ./staff.csv нет ни одного сотрудника со статусом '
        '"Работает": такой файл похож на ошибку выгрузки. Если он верен, запустите ещё раз с '
        "--max-deactivations=0\n" + STOPPED)
    proc = run("process-users", "-c", "staffsync.yaml", "--disable-all", "--max-deactivations=0")
    assert proc.returncode == 0
    # Neither has an account: the site check, then a read of each, nothing to write.
    assert [r["method"] for r in jira.requests()] == ["GET"] * 4


def test_a_staff_file_from_a_pipe_loses_no_bytes(run, workdir, jira):
    """The encoding check reads regular files only: a pipe is read once."""
    configure(workdir, jira.url, b"")
    (workdir / "staff.csv").unlink()
    os.mkfifo(workdir / "staff.csv")
    content = staff_text(row("a.today", hired=TODAY)).encode()

    def feed():
        with open(workdir / "staff.csv", "wb") as pipe:
            pipe.write(content)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        proc = run("process-users", "-c", "staffsync.yaml", "--dry-run", timeout=30)
    finally:
        if writer.is_alive():  # the run never opened the pipe: unblock the writer
            with open(workdir / "staff.csv", "rb") as pipe:
                pipe.read()
        writer.join()
    assert proc.returncode == 0, proc.stdout
    out, err = run_log(workdir)
    assert err == ""
    assert "Список сотрудников, выходящих на работу сегодня:\n[{" + GROUP + " Иванов Иван Иван a.today " in out


UNMAPPED = "e0a9d7c4-18b2-4c6f-b3e5-9d4f2a7c6b80"  # an office with no Jira group


def test_each_login_gets_one_outcome_before_any_change(run, workdir, jira):
    """A renewed contract, a rehire's old leaver row and a login on two working
    rows of different offices: under --disable-all only the real leaver is
    deactivated, and the log says why for each of the others."""
    for login in ("r.renew", "b.back", "d.double", "g.gone"):
        jira.seed_user(login, f"{login}@example.test", "Иванов Иван", groups=[GROUP, DEFAULT_GROUP])
    staff = staff_text(
        row("r.renew", status=GONE, hired=LONG_AGO, dismissed=YESTERDAY),    # line 2: the contract that ended
        row("r.renew", hired=TODAY),                                         # line 3: its renewal
        row("b.back", status=GONE, hired=LONG_AGO, dismissed=LONG_AGO),      # line 4: left, years ago
        row("b.back", hired=YESTERDAY),                                      # line 5: back since yesterday
        row("d.double", hired=LONG_AGO).replace(OFFICE, UNMAPPED),           # line 6: an office with no group
        row("d.double", hired=LONG_AGO),                                     # line 7: a mapped office
        row("g.gone", status=GONE, hired=LONG_AGO, dismissed=YESTERDAY),     # line 8: the real leaver
        row("o.gromov", hired=LONG_AGO).replace(OFFICE, f" {UNMAPPED}\u00a0"),  # line 9: unmapped
    )
    configure(workdir, jira.url, staff)
    proc = run("process-users", "-c", "staffsync.yaml", "--disable-all", "--max-deactivations=0")
    assert proc.returncode in (0, 2), proc.stderr  # 2: the closing error list is not empty
    out, err = run_log(workdir)
    kept = "сотрудник работает, его учётная запись не отключается\n"
    assert ('[PARSE][Инфо] логин "r.renew": строка 3 со статусом "Работает", строка 2 со статусом '
            '"Не работает"; ' + kept) in out
    assert ('[PARSE][Инфо] логин "b.back": строка 5 со статусом "Работает", строка 4 со статусом '
            '"Не работает"; ' + kept) in out
    conflict = parse_error(
        f'логин "d.double": строки 6, 7 со статусом "Работает" с разными группами Jira (строка 6: офис '
        f'"{UNMAPPED}" — групп нет; строка 7: офис "{OFFICE}" — группы "{GROUP}"); сотрудник не '
        "обрабатывается и внесён в список ошибок")
    assert conflict in out and conflict in err
    assert (f'[PARSE][Инфо] у офиса "{UNMAPPED}" нет групп Jira в --departments-jira (departmentsJira): '
            "работающих сотрудников: 2, первая строка — 6; они не обрабатываются и внесены в список "
            "ошибок\n") in out
    assert "Количество сотрудников c ошибками - 2\n" in out
    assert (f"Список сотрудников с ошибками:\n[{{{OFFICE} Иванов Иван Иван d.double d.double@example.test false}} "
            f"{{{UNMAPPED} Иванов Иван Иван o.gromov o.gromov@example.test false}}]\n") in out

    users = jira.state()["users"]
    assert {u: v["active"] for u, v in users.items()} == {
        "r.renew": True, "b.back": True, "d.double": True, "g.gone": False}
    writes = [(r["method"], r["query"]) for r in jira.requests() if r["method"] != "GET"]
    assert not any("d.double" in q or "o.gromov" in q for _, q in writes), writes
    assert [q for m, q in writes if m == "PUT"] == ["username=g.gone"], writes
