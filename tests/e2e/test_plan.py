"""staffsync plan end to end: the real binary against the Jira sandbox reads
the whole directory, changes nothing, and prints the actions and reports."""
import datetime

import pytest

from sandbox import Sandbox

TODAY = datetime.date.today().isoformat()
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n"
OFFICES = "north-guid=north;south-guid=south"


def staff_file(workdir, rows):
    path = workdir / "staff.csv"
    path.write_text(HEADER + "".join(";".join(r) + "\n" for r in rows), encoding="utf-8")
    return path


def plan(run, jira, path, *more):
    result = run("plan", "-f", path, "-j", jira.url, "-t", "t", "--departments-jira", OFFICES,
                 "--default-groups", "all-staff", *more)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def lines_of(out):
    """The plan's own lines (the staff file's reading lines left out)."""
    start = out.index("План: ")
    return out[start:].splitlines()[1:]


USERS = [
    {"name": "a.petrov", "groups": ["north", "all-staff"]},
    {"name": "moved", "groups": ["north", "all-staff"]},           # works in south now
    {"name": "back.again", "active": False},                        # hired again today
    {"name": "gone.before", "groups": ["all-staff"]},               # left long ago, still active
    {"name": "contractor"},                                         # in no row at all
    {"name": "jira-bot", "groups": ["service"]},                    # a service account
]
ROWS = [
    ["Петров", "А", "a.petrov", "a@x.test", "north-guid", "Работает", "2020-01-01", ""],
    ["Сдвигов", "М", "Moved", "m@x.test", "south-guid", "Работает", "2020-01-01", ""],
    ["Новый", "Н", "n.new", "n@x.test", "north-guid", "Работает", TODAY, ""],
    ["Снова", "С", "back.again", "b@x.test", "north-guid", "Работает", TODAY, ""],
    ["Ушедший", "У", "gone.before", "g@x.test", "north-guid", "Не работает", "2019-01-01", "2020-01-01"],
]


@pytest.mark.parametrize("version", ["9.4.0", "10.1.0", "10.3.0"])
def test_plan_reads_the_directory_and_changes_nothing(run, workdir, version):
    with Sandbox(token="t", groups=["north", "south", "all-staff", "service"], users=USERS,
                 options=["--version", version, "--seats", "6"]) as jira:
        status, out, err = plan(run, jira, staff_file(workdir, ROWS), "--keep-groups", "service")
        assert (status, err) == (2, ""), out + err
        assert lines_of(out) == [
            "Создать (1): n.new",
            "Включить снова (1): back.again",
            "Отключить (0): -",
            "Осиротевшие учётные записи (1): contractor",
            "Уволенные с активной учётной записью (1): gone.before",
            "Не хватает групп своего офиса (1): Moved [south]",
            "В группе другого офиса (1): Moved [north, офис: south]",
            "Лицензия jira-software: мест 6, занято 5, свободно 1; нужно 2, не хватит 1",
            "Итого: действий 2, в отчётах 5",
        ]
        requests = jira.requests()
        assert {r["method"] for r in requests} == {"GET"}, "a plan writes nothing"
        # The listing follows the version the site check reads from serverInfo.
        if any(r["path"] == "/rest/api/2/serverInfo" for r in requests):
            listing = "/rest/api/2/user/list" if version == "10.3.0" else "/rest/api/2/user/search"
            assert any(r["path"] == listing for r in requests), version


def test_a_directory_in_step_has_nothing_to_plan(run, workdir):
    with Sandbox(token="t", groups=["north", "south", "all-staff"], options=["--version", "10.3.0"],
                 users=[{"name": "a.petrov", "groups": ["north", "all-staff"]}, {"name": "me"}]) as jira:
        # "me" stands for the token's own account only once the site check
        # names it; kept here by login.
        status, out, err = plan(run, jira, staff_file(workdir, ROWS[:1]), "--keep-accounts", "ME")
        assert (status, err) == (0, ""), out + err
        assert lines_of(out)[-1] == "Итого: действий 0, в отчётах 0"


def test_a_failed_read_reports_nothing(run, workdir):
    with Sandbox(token="t", groups=["north", "south", "all-staff"], options=["--version", "10.3.0"],
                 users=USERS) as jira:
        jira.add_faults([{"path": "^/rest/api/2/group/member$", "status": 500, "body": "down"}])
        status, out, err = plan(run, jira, staff_file(workdir, ROWS))
        assert status == 1
        assert "План: " not in out
        assert err.startswith("staffsync plan: reading the members of the group "), err


@pytest.mark.parametrize("limit, status", [("1", 1), ("2", 2)])
def test_the_plan_weighs_the_mass_deactivation_guard_as_the_run_does(run, workdir, limit, status):
    # Under --disable-all two leavers' accounts are still active.
    rows = ROWS + [["Подрядчик", "П", "contractor", "c@x.test", "north-guid", "Не работает", "2019-01-01",
                    "2020-01-01"]]
    with Sandbox(token="t", groups=["north", "south", "all-staff", "service"], users=USERS,
                 options=["--version", "10.3.0"]) as jira:
        path = staff_file(workdir, rows)
        got, out, err = plan(run, jira, path, "--disable-all", "--max-deactivations", limit)
        assert (got, err) == (status, ""), out + err
        guard = ("Запуск с этими настройками был бы остановлен до изменений (--max-deactivations): он отключил "
                 "бы учётных записей: 2, а предел --max-deactivations (maxDeactivations) - 1")
        assert (guard in out) == (status == 1), out
        # The run on the same day and directory decides alike.
        ran = run("process-users", "-f", path, "-j", jira.url, "-t", "t", "--departments-jira", OFFICES,
                  "--default-groups", "all-staff", "--disable-all", "--max-deactivations", limit)
        assert (ran.returncode == 1) == (status == 1), ran.stdout.decode()
        if status == 1:
            assert "он отключил бы учётных записей: 2, а предел --max-deactivations" in ran.stdout.decode()
