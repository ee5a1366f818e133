"""The process-users run end to end: the real binary against the Jira sandbox.

Every staff file is dated relative to today's local date, so the tests hold on
any day. Each test checks the run log (output.log, date stamps masked), the
closing counts and lists, and the sandbox's directory afterwards.
"""
import datetime
import email
import email.policy
import os
import pathlib
import re
import subprocess

import pytest

from sandbox import Sandbox, directory

SOURCE_DIR = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
TOKEN = "e2e-token-7f3a"

TODAY = datetime.date.today()
YESTERDAY = TODAY - datetime.timedelta(days=1)
LAST_YEAR = TODAY - datetime.timedelta(days=365)
LONG_AGO = TODAY - datetime.timedelta(days=3 * 365)
TOMORROW = TODAY + datetime.timedelta(days=1)

OFFICE_DEV = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"
OFFICE_SALES = "b43f8e2a-61c7-4f05-8a9d-2e7c5b1d9f03"
OFFICE_NEW = "e0a9d7c4-18b2-4c6f-b3e5-9d4f2a7c6b80"  # no Jira group
OFFICE_GHOST = "5d0c3b8e-9a71-4e26-8c4f-1f6a0b2d7e94"  # mapped to a group Jira lacks
DEPARTMENTS = {OFFICE_DEV: "jira-developers,office-north", OFFICE_SALES: "jira-sales",
               OFFICE_GHOST: "ghost-group"}
DEFAULT_GROUPS = "jira-software-users"
GROUPS = ["jira-developers", "office-north", "jira-sales", DEFAULT_GROUPS]

HEADER = ["Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID", "СтатусРабота",
          "ДатаПриёма", "ДатаУвольнения"]


class Person:
    """One staff row and the record the run prints for it."""

    def __init__(self, surname, name, login, office, status, hired, dismissed="", mail=None):
        self.surname, self.name, self.login = surname, name, login
        self.office, self.status = office, status
        self.hired = hired.isoformat() if hired else ""
        self.dismissed = dismissed.isoformat() if dismissed else ""
        self.mail = f"{login}@example.test" if mail is None else mail

    def row(self):
        return [self.surname, self.name, self.login, self.mail, self.office, self.status,
                self.hired, self.dismissed]

    @property
    def full_name(self):
        return f"{self.surname} {self.name}"

    def printed(self):
        """{Department StaffFullName StaffName AdLogin Email Active}"""
        guid = self.office.strip()
        if self.status == "Работает" and guid in DEPARTMENTS:
            return f"{{{DEPARTMENTS[guid]} {self.full_name} {self.name} {self.login} {self.mail} true}}"
        return f"{{{guid} {self.full_name} {self.name} {self.login} {self.mail} false}}"


WORKS, GONE = "Работает", "Не работает"

# The cast of a working day.
ORLOVA = Person("Орлова", "Мария", "m.orlova", OFFICE_DEV, WORKS, TODAY)        # hired today
KIM = Person("Ким", "Денис", "d.kim", OFFICE_SALES, WORKS, TODAY)              # hired today
BELOVA = Person("Белова", "Анна", "a.belova", OFFICE_DEV, WORKS, TODAY)        # account exists
GROMOV = Person("Громов", "Олег", "o.gromov", f" {OFFICE_NEW}\u00a0", WORKS, TODAY)  # unmapped
LEBEDEV = Person("Лебедев", "Павел", "p.lebedev", OFFICE_DEV, WORKS, TODAY, mail="n/a")
ZAITSEVA = Person("Зайцева", "Ольга", "o.zaitseva", OFFICE_SALES, WORKS, LAST_YEAR)
NOVIKOV = Person("Новиков", "Илья", "i.novikov", OFFICE_DEV, WORKS, TOMORROW)
SOKOLOV = Person("Соколов", "Игорь", "i.sokolov", OFFICE_DEV, GONE, LAST_YEAR, YESTERDAY)
FROLOV = Person("Фролов", "Антон", "a.frolov", OFFICE_SALES, GONE, LONG_AGO, LONG_AGO)
TODAY_GONE = Person("Егорова", "Вера", "v.egorova", OFFICE_SALES, GONE, LAST_YEAR, TODAY)


def write_staff(path, people):
    lines = [";".join(HEADER)] + [";".join(p.row()) for p in people]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def write_config(path, url, token=TOKEN, extra=""):
    lines = [f'host: "{url}"']
    if token is not None:
        lines.append(f'token: "{token}"')
    lines.append("dataFile: ./staff.csv")
    lines.append("departmentsJira:")
    lines += [f'  "{k}": "{v}"' for k, v in DEPARTMENTS.items()]
    lines.append("processUsers:")
    lines.append(f"  defaultGroups: {DEFAULT_GROUPS}")
    path.write_text("\n".join(lines) + "\n" + extra, encoding="utf-8")
    path.chmod(0o600)  # it holds the token (and may hold the mail password)


STAMP = re.compile(r"^(\[[^\]\n]*\]\[(?:Инфо|Ошибка)\])\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)


def masked(text):
    """The log with each line's date and time replaced by one space."""
    return STAMP.sub(r"\1 ", text)


def run_log(workdir):
    """(output.log, error.log or None) of the only run in `workdir`, masked."""
    folders = sorted(workdir.glob("logs/*/*"))
    assert len(folders) == 1, folders
    out = (folders[0] / "output.log").read_text(encoding="utf-8")
    err_path = folders[0] / "error.log"
    err = err_path.read_text(encoding="utf-8") if err_path.exists() else None
    return masked(out), (masked(err) if err is not None else None)


# ---- the lines the run and the client write -------------------------------------

def users(text, error=False):
    return f"[USERS][{'Ошибка' if error else 'Инфо'}] {text}\n"


def opening(data_file="./staff.csv", groups=DEFAULT_GROUPS):
    return users(f"Парсим файл {data_file} и создаём пользователей с дополнительной общей группой {groups}")


def proven(url, caller="admin", version="9.12.2"):
    """The line of the site check that every run which may change Jira makes
    before reading the staff file."""
    return users(f"Jira {version} (DataCenter) по адресу {url}, токен учётной записи {caller}")


# The two requests of that check, before any other.
SITE_CHECK = [("GET", "/rest/api/2/serverInfo"), ("GET", "/rest/api/2/myself")]


def dry_run_said():
    return users("Пробный запуск не обращается к Jira: кандидаты взяты из файла, а не из того, что увидела бы "
                 "Jira. Точный план по данным Jira показывает staffsync plan")


def csv_read(path="./staff.csv"):
    return f"[CSV_parser][Инфо] Чтение файла {path}\n[CSV_parser][Инфо] Файл {path} прочитан\n"


def unmapped_office(guid, employees, first_line):
    """The staff list's note on an office without Jira groups."""
    return (f'[PARSE][Инфо] у офиса "{guid}" нет групп Jira в --departments-jira (departmentsJira): '
            f"работающих сотрудников: {employees}, первая строка — {first_line}; они не обрабатываются и "
            "внесены в список ошибок\n")


def created(url, login):
    return (f"[USER][Инфо] Создаём пользователя {login}\n"
            f"[USER][Инфо] Формирование POST запроc по адресу {url}/rest/api/2/user\n"
            f"[USER][Инфо] Отправка POST запроc по адресу {url}/rest/api/2/user\n")


def grouped(login, groups, added=None):
    """AddUserToGroup's lines; `added` are the groups that succeed (all by default)."""
    pieces = groups.split(",")
    added = pieces if added is None else added
    word = "группы" if "," in groups else "группу"
    text = f"[GROUP][Инфо] Добавляем пользователя {login} в {word} {groups}\n"
    return text + "".join(f"[GROUP][Инфо] Пользователь {login} успешно добавлен в группу {g}\n"
                          for g in added)


def both_groups(person):
    return grouped(person.login, DEPARTMENTS[person.office]) + grouped(person.login, DEFAULT_GROUPS)


def exists(login):
    return users(f"Пользователь {login} уже существует, пропускаем создание")


def updated(url, login):
    return (f"[USER][Инфо] Модифицируем пользователя {login}\n"
            f"[USER][Инфо] Формирование PUT запроc по адресу {url}/rest/api/2/user?username={login}\n"
            f"[USER][Инфо] Отправка PUT запроc по адресу {url}/rest/api/2/user?username={login}\n")


def creation_pass(create_all=False):
    return users(f"Обрабатываем {'всех' if create_all else 'выходящих на работу сегодня'} сотрудников")


def creation_done(n, create_all=False):
    return users(f"Все сотрудники ({'всех' if create_all else 'выходящих на работу сегодня'}, {n}) - обработаны")


def disable_pass(disable_all=False):
    return users(f"Обрабатываем {'всех уволенных' if disable_all else 'уволенных сегодня'} сотрудников")


def summary(disabled_count, disabled, go_today, gone_today, gone, errors, pending=0, reactivated=0,
            abandoned=0, errors_count=None, sessions=None):
    """The closing lines; the counts of reactivated accounts, of ended
    sessions (by default one per deactivation: the sandbox is a 9.12), pending
    and abandoned steps stand only when not zero."""
    def printed(people):
        return "[" + " ".join(p.printed() for p in people) + "]"

    def optional(text, n):
        return users(f"{text} - {n}") if n else ""
    return (users(f"Все уволенные сотрудники ({disabled_count}) - обработаны")
            + users(f"Количество отключенных сотрудников - {disabled}")
            + optional("Количество снова включённых сотрудников", reactivated)
            + optional("Количество отключённых сотрудников с завершёнными сеансами",
                       disabled if sessions is None else sessions)
            + users(f"Количество сотрудников c ошибками - {len(errors) if errors_count is None else errors_count}")
            + optional("Количество шагов, отложенных до следующего запуска", pending)
            + optional("Количество брошенных шагов", abandoned)
            + users(f"Список сотрудников, выходящих на работу сегодня:\n{printed(go_today)}")
            + users(f"Список сотрудников, уволенных сегодня:\n{printed(gone_today)}")
            + users(f"Список сотрудников, которых нужно отключить:\n{printed(gone)}")
            + users(f"Список сотрудников с ошибками:\n{printed(errors)}"))


def site_requests(jira):
    return [(r["method"], r["path"] + ("?" + r["query"] if r["query"] else ""))
            for r in jira.requests()]


# ---- fixtures ------------------------------------------------------------------

DAY = [ORLOVA, KIM, BELOVA, GROMOV, LEBEDEV, ZAITSEVA, NOVIKOV, SOKOLOV, FROLOV, TODAY_GONE]


@pytest.fixture
def jira():
    with Sandbox(token=TOKEN, groups=GROUPS) as s:
        # Accounts the site already has: a newcomer made by hand, and everyone
        # dismissed, still active.
        s.seed_user(BELOVA.login, BELOVA.mail, BELOVA.full_name)
        for p in (SOKOLOV, FROLOV, TODAY_GONE):
            s.seed_user(p.login, p.mail, p.full_name, groups=["jira-developers"])
        yield s


@pytest.fixture
def day(workdir, jira):
    """A working folder with the day's staff file and a configuration for `jira`."""
    write_staff(workdir / "staff.csv", DAY)
    write_config(workdir / "staffsync.yaml", jira.url)
    return workdir


def seeded_directory():
    return {BELOVA.login: (True, []),
            SOKOLOV.login: (True, ["jira-developers"]),
            FROLOV.login: (True, ["jira-developers"]),
            TODAY_GONE.login: (True, ["jira-developers"])}


# ---- a working day ---------------------------------------------------------------

def test_daily_run_creates_groups_and_deactivates(run, day, jira):
    proc = run("process-users", "-c", "staffsync.yaml")
    # Gromov's office has no group: the closing error list is not empty.
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(day)
    url = jira.url
    assert out == (opening() + proven(url) + csv_read() + unmapped_office(OFFICE_NEW, 1, 5) + creation_pass()
                   + created(url, ORLOVA.login) + both_groups(ORLOVA)
                   + created(url, KIM.login) + both_groups(KIM)
                   + exists(BELOVA.login) + both_groups(BELOVA)
                   + creation_done(3) + disable_pass()
                   + updated(url, SOKOLOV.login)
                   + summary(1, 1, go_today=[ORLOVA, KIM, BELOVA], gone_today=[SOKOLOV],
                             gone=[SOKOLOV, FROLOV, TODAY_GONE], errors=[GROMOV]))
    assert err is None, "a day without failed steps writes no error log"
    # The token never reaches the log or the console.
    assert TOKEN not in out and TOKEN.encode() not in proc.stdout

    expected = seeded_directory()
    expected.update({
        ORLOVA.login: (True, sorted(["jira-developers", "office-north", DEFAULT_GROUPS])),
        KIM.login: (True, sorted(["jira-sales", DEFAULT_GROUPS])),
        BELOVA.login: (True, sorted(["jira-developers", "office-north", DEFAULT_GROUPS])),
        SOKOLOV.login: (False, ["jira-developers"]),
    })
    assert directory(jira) == expected
    created_users = jira.state()["users"]
    assert created_users[ORLOVA.login]["displayName"] == "Орлова Мария"
    assert created_users[ORLOVA.login]["emailAddress"] == ORLOVA.mail


def test_wide_runs_handle_all_working_and_all_dismissed(run, day, jira):
    proc = run("process-users", "-c", "staffsync.yaml", "--create-all", "--disable-all")
    assert proc.returncode == 2, proc.stderr
    out, _ = run_log(day)
    url = jira.url
    # StaffWorking in file order: today's hires, then those hired earlier or later.
    assert out == (opening() + proven(url) + csv_read() + unmapped_office(OFFICE_NEW, 1, 5)
                   + creation_pass(create_all=True)
                   + created(url, ORLOVA.login) + both_groups(ORLOVA)
                   + created(url, KIM.login) + both_groups(KIM)
                   + exists(BELOVA.login) + both_groups(BELOVA)
                   + created(url, ZAITSEVA.login) + both_groups(ZAITSEVA)
                   + created(url, NOVIKOV.login) + both_groups(NOVIKOV)
                   + creation_done(5, create_all=True) + disable_pass(disable_all=True)
                   + updated(url, SOKOLOV.login) + updated(url, FROLOV.login)
                   + updated(url, TODAY_GONE.login)
                   # The printed lists stay today's, whatever the run covered.
                   + summary(3, 3, go_today=[ORLOVA, KIM, BELOVA], gone_today=[SOKOLOV],
                             gone=[SOKOLOV, FROLOV, TODAY_GONE], errors=[GROMOV]))
    got = directory(jira)
    for p in (ORLOVA, KIM, BELOVA, ZAITSEVA, NOVIKOV):
        assert got[p.login][0] is True, p.login
    for p in (SOKOLOV, FROLOV, TODAY_GONE):
        assert got[p.login][0] is False, p.login
    assert GROMOV.login not in got and LEBEDEV.login not in got


def test_dry_run_sends_nothing(run, day, jira):
    proc = run("process-users", "-c", "staffsync.yaml", "--dry-run")
    # A dry run ends as the real run would: Gromov stands in the error list.
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(day)
    assert out == (opening() + dry_run_said() + csv_read() + unmapped_office(OFFICE_NEW, 1, 5) + creation_pass()
                   + creation_done(3) + disable_pass()
                   + summary(1, 0, go_today=[ORLOVA, KIM, BELOVA], gone_today=[SOKOLOV],
                             gone=[SOKOLOV, FROLOV, TODAY_GONE], errors=[GROMOV]))
    assert err is None
    state = jira.state()
    assert state["requests"] == [] and state["connections"] == 0
    assert directory(jira) == seeded_directory()


def test_console_echoes_every_text(run, day, jira):
    proc = run("process-users", "-c", "staffsync.yaml", "--dry-run")
    out, _ = run_log(day)
    # Every text once (no error in a dry run of this day), without tags or stamps;
    # continuation lines of the multi-line list entries stand as they are.
    tagged = re.compile(r"^\[[^\]\n]*\]\[(?:Инфо|Ошибка)\] ")
    echoed = "".join(tagged.sub("", line) for line in out.splitlines(keepends=True))
    assert proc.stdout.decode("utf-8") == echoed


# ---- failed steps --------------------------------------------------------------

POST_USER = "ошибка обработки POST запроса по адресу {url}/rest/api/2/user\nОшибка: {status}"
PUT_USER = "ошибка обработки PUT запроса по адресу {url}/rest/api/2/user?username={login}\nОшибка: {status}"
STATUS = "request failed. Please analyze the request body for more details. Status code: {}"


def test_failed_steps_are_logged_and_recorded(run, workdir, jira):
    url = jira.url
    # Orlova's lookup fails; Kim's creation fails; Novikov's office names a
    # group the site lacks and his default-group step meets an HTML error
    # page; Zaitseva goes through; x.frolov has no account to deactivate,
    # which the read before any change finds: no write, no error.
    kim = Person("Ким", "Денис", "d.kim", OFFICE_SALES, WORKS, TODAY)
    novikov = Person("Новиков", "Илья", "i.novikov", OFFICE_GHOST, WORKS, TODAY)
    zaitseva = Person("Зайцева", "Ольга", "o.zaitseva", OFFICE_SALES, WORKS, TODAY)
    frolov = Person("Фролов", "Антон", "x.frolov", OFFICE_SALES, GONE, LONG_AGO, YESTERDAY)
    write_staff(workdir / "staff.csv", [ORLOVA, kim, novikov, zaitseva, SOKOLOV, frolov])
    write_config(workdir / "staffsync.yaml", url)
    jira.add_faults([
        {"method": "GET", "path": "^/rest/api/2/user$", "query": "username=m\\.orlova",
         "status": 500, "body": {"errorMessages": ["Internal server error"], "errors": {}}},
        {"method": "POST", "path": "^/rest/api/2/user$", "status": 400, "times": 1,
         "body": {"errorMessages": ["Cannot add user, all the user directories are read-only."], "errors": {}}},
        {"method": "POST", "path": "^/rest/api/2/group/user$",
         "query": f"groupname={DEFAULT_GROUPS}$", "status": 502, "reason": "Bad Gateway",
         "content_type": "text/html", "body": "<h1>Down</h1>", "times": 1},
    ])
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(workdir)

    lookup = f"Internal server error: {STATUS.format(500)}"
    # Create and update errors carry Jira's reason after the status text.
    create = (f"ошибка обработки POST запроса по адресу {url}/rest/api/2/user\nОшибка: {STATUS.format(400)}: "
              "Cannot add user, all the user directories are read-only.")
    office = (f"ошибка добавления пользователя i.novikov в группу ghost-group\n"
              f"Ошибка: No group with name 'ghost-group' exists.: {STATUS.format(404)}")
    default = (f"ошибка добавления пользователя i.novikov в группу {DEFAULT_GROUPS}\n"
               f"Ошибка: 502 Bad Gateway: <h1>Down</h1>: {STATUS.format(502)}")
    assert out == (opening() + proven(url) + csv_read() + creation_pass()
                   + users(lookup, error=True)
                   + created(url, kim.login) + users(create, error=True)
                   + created(url, novikov.login)
                   + grouped(novikov.login, "ghost-group", added=[]) + users(office, error=True)
                   + grouped(novikov.login, DEFAULT_GROUPS, added=[]) + users(default, error=True)
                   + created(url, zaitseva.login) + both_groups(zaitseva)
                   + creation_done(4) + disable_pass()
                   + updated(url, SOKOLOV.login)
                   + users("Учётной записи x.frolov нет в Jira: отключать нечего")
                   # Each failed step is kept for the next run.
                   + summary(2, 1, go_today=[ORLOVA, kim, novikov, zaitseva],
                             gone_today=[SOKOLOV, frolov], gone=[SOKOLOV, frolov],
                             errors=[ORLOVA, kim, novikov, novikov], pending=4))
    # The error log holds the same error lines, in the same order.
    assert err == "".join(users(t, error=True) for t in (lookup, create, office, default))
    # No step after a failed lookup or creation.
    paths = site_requests(jira)
    assert [r for r in paths if "orlova" in r[1]] == [("GET", "/rest/api/2/user?username=m.orlova&expand=groups")]
    assert not any("d.kim" in r[1] for r in paths if r[0] == "POST")
    got = directory(jira)
    assert ORLOVA.login not in got and kim.login not in got
    assert got[novikov.login] == (True, [])
    assert got[zaitseva.login] == (True, sorted(["jira-sales", DEFAULT_GROUPS]))
    assert got[SOKOLOV.login][0] is False
    assert frolov.login not in got
    assert not any(r[0] == "PUT" and "x.frolov" in r[1] for r in paths)


# ---- the staff file and the gate -------------------------------------------------

@pytest.mark.parametrize("staff", ["missing", "faulty"])
def test_unreadable_staff_file_stops_the_run(run, workdir, jira, staff):
    write_config(workdir / "staffsync.yaml", jira.url)
    if staff == "faulty":
        (workdir / "staff.csv").write_text(";".join(HEADER) + "\n" + ";".join(ORLOVA.row()) + ";extra\n",
                                           encoding="utf-8")
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 1, proc.stderr
    out, err = run_log(workdir)
    head, parse_error, tail = re.split(r"(?ms)^(\[PARSE\]\[Ошибка\] .*?)(?=^\[USERS\])", out)
    if staff == "missing":
        assert head == opening() + proven(jira.url), staff
        assert parse_error.startswith("[PARSE][Ошибка] ошибка открытия файла ./staff.csv для чтения\nОшибка: "), staff
    else:
        assert head == opening() + proven(jira.url) + "[CSV_parser][Инфо] Чтение файла ./staff.csv\n", staff
        assert parse_error == ("[PARSE][Ошибка] ошибка чтения файла ./staff.csv\n"
                               "Ошибка: record on line 2: wrong number of fields\n"), staff
    stop = users("Ничего не изменено: запуск завершён с ошибкой", error=True)
    assert tail == stop, staff
    assert err == parse_error + stop, staff
    assert site_requests(jira) == SITE_CHECK, "the site check, and nothing after it"


GATE = ("Для создания пользователей, должны быть заполнены параметры --default-groups, "
        "--data-file, --token, либо существовать файл настроек")


@pytest.mark.parametrize("label, args, opens", [
    ("no configuration file, no token", ["-f", "staff.csv"], False),
    ("empty default groups", ["-f", "staff.csv", "-t", TOKEN, "--default-groups="], False),
    ("empty staff file path", ["--data-file=", "-t", TOKEN], False),
    ("all three given, no configuration file", ["-f", "staff.csv", "-t", TOKEN], True),
    ("an existing configuration file without a token", ["-c", "settings.yaml"], True),
    ("an existing empty configuration file, empty groups",
     ["-c", "empty.yaml", "-f", "staff.csv", "--default-groups="], True),
])
def test_gate(run, workdir, label, args, opens):
    write_staff(workdir / "staff.csv", [ORLOVA, SOKOLOV])
    (workdir / "settings.yaml").write_text("dataFile: staff.csv\n", encoding="utf-8")
    (workdir / "empty.yaml").write_text("", encoding="utf-8")
    mapping = ";".join(f"{k}={v}" for k, v in DEPARTMENTS.items())
    # The dry run keeps the default site address out of reach.
    proc = run("process-users", "--dry-run", "--departments-jira", mapping, *args)
    assert proc.returncode == (0 if opens else 1), label
    out, err = run_log(workdir)
    if opens:
        groups = "" if "--default-groups=" in args else "confluence-users"
        assert out == (opening(data_file="staff.csv", groups=groups) + dry_run_said() + csv_read("staff.csv")
                       + creation_pass() + creation_done(1) + disable_pass()
                       + summary(1, 0, go_today=[ORLOVA], gone_today=[SOKOLOV], gone=[SOKOLOV],
                                 errors=[])), label
        assert err is None, label
    else:
        assert out == users(GATE, error=True), label
        assert err == out, label
        assert proc.stdout.decode("utf-8") == GATE + "\n" + GATE + "\n", label


# ---- the welcome mail ------------------------------------------------------------

class SmtpSink:
    """tools/smtp-sink on a free loopback port, saving messages into `out`."""

    def __init__(self, out):
        self.out = out
        self.proc = None
        self.port = None

    def __enter__(self):
        self.out.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-u", str(SOURCE_DIR / "tools" / "smtp-sink" / "smtp_sink.py"),
             "--port", "0", "--out", str(self.out)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTENING "):
            self.__exit__()
            raise RuntimeError(f"smtp sink did not start: {line!r}")
        self.port = int(line.split()[1].rsplit(":", 1)[-1])
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def messages(self):
        return [email.message_from_bytes(p.read_bytes(), policy=email.policy.default)
                for p in sorted(self.out.glob("*.eml"), key=lambda p: int(p.stem))]


def mail_settings(port):
    return ("sendEmail:\n"
            "  sendEmailToNew: true\n"
            f'  emailFile: "{SOURCE_DIR}/data/email/draft.htm"\n'
            f'  imagesFolder: "{SOURCE_DIR}/data/email/images"\n'
            "  from: hr@example.test\n"
            '  subject: "Привет, %Username%!"\n'
            "  smtpHost: 127.0.0.1\n"
            f"  smtpPort: {port}\n")


def test_welcome_mail_goes_to_created_accounts_only(run, workdir, jira, tmp_path):
    write_staff(workdir / "staff.csv", DAY)
    with SmtpSink(tmp_path / "mail") as sink:
        write_config(workdir / "staffsync.yaml", jira.url, extra=mail_settings(sink.port))
        proc = run("process-users", "-c", "staffsync.yaml")
        messages = sink.messages()
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(workdir)
    assert err is None
    assert "Количество сотрудников c ошибками - 1\n" in out
    # Orlova and Kim were created; Belova's account existed, so no mail for her.
    assert [(m["To"], m["Subject"]) for m in messages] == [
        (ORLOVA.mail, "Привет, Мария!"), (KIM.mail, "Привет, Денис!")]


def test_failed_mail_is_recorded_and_the_groups_follow(run, workdir, jira, tmp_path):
    write_staff(workdir / "staff.csv", [ORLOVA])
    # A port where nothing listens: take a free one from a sink that is gone.
    with SmtpSink(tmp_path / "mail") as sink:
        port = sink.port
    write_config(workdir / "staffsync.yaml", jira.url, extra=mail_settings(port))
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 2, proc.stderr
    out, err = run_log(workdir)
    before, mail_error, after = re.split(r"(?ms)^(\[USERS\]\[Ошибка\] .*?)(?=^\[GROUP\])", out)
    assert before == opening() + proven(jira.url) + csv_read() + creation_pass() + created(jira.url, ORLOVA.login)
    assert err == mail_error and mail_error.count("\n") >= 1
    assert after == (both_groups(ORLOVA) + creation_done(1) + disable_pass()
                     + summary(0, 0, go_today=[ORLOVA], gone_today=[], gone=[], errors=[ORLOVA], pending=1))
    assert directory(jira)[ORLOVA.login] == (True, sorted(["jira-developers", "office-north",
                                                            DEFAULT_GROUPS]))
