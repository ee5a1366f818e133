"""What a real Jira Data Center does to a daily run, one situation a row: the
real binary against the Jira sandbox, each row checking the whole run log
(the closing counts and lists included), the error log, the welcome mails and
the sandbox's directory afterwards.
"""
import dataclasses
import importlib.util
import re
from typing import Callable
from urllib.parse import quote

import pytest

import test_process_users as pu
from sandbox import Sandbox

TOKEN = pu.TOKEN
USER_TOKEN = "e2e-user-token-51c2"  # a token of a user who is no Jira administrator
ORLOVA, KIM, BELOVA, GROMOV, SOKOLOV = pu.ORLOVA, pu.KIM, pu.BELOVA, pu.GROMOV, pu.SOKOLOV
ZAITSEVA, NOVIKOV = pu.ZAITSEVA, pu.NOVIKOV
DEV_GROUPS = pu.DEPARTMENTS[pu.OFFICE_DEV].split(",")
DEFAULT = pu.DEFAULT_GROUPS
USERS = "/rest/api/2/user"
GROUP_USER = "/rest/api/2/group/user"


def status(code):
    return pu.STATUS.format(code)


# ---- the lines of a run ----------------------------------------------------------

def error(text):
    return pu.users(text, error=True)


def already(login, group):
    """The client's line for a user who already belongs to a group."""
    return f"[GROUP][Инфо] Пользователь {login} уже состоит в группе {group}\n"


def groups_step(login, groups, members=(), stop_at=None):
    """AddUserToGroup over the comma-separated `groups` for a user already in
    `members`; `stop_at`: the group whose step fails (nothing logged for it here)."""
    pieces = groups.split(",")
    word = "группы" if len(pieces) > 1 else "группу"
    text = f"[GROUP][Инфо] Добавляем пользователя {login} в {word} {groups}\n"
    for g in pieces:
        if g == stop_at:
            break
        text += (already(login, g) if g in members
                 else f"[GROUP][Инфо] Пользователь {login} успешно добавлен в группу {g}\n")
    return text


def all_groups(person, members=()):
    return (groups_step(person.login, pu.DEPARTMENTS[person.office], members)
            + groups_step(person.login, DEFAULT, members))


def groups_of(person):
    return sorted(pu.DEPARTMENTS[person.office].split(",") + [DEFAULT])


def retried(prefix, status_line, method, address, wait, attempt):
    """The client's line for a request asked again after 429 or 503."""
    return (f"[{prefix}][Инфо] Jira ответил {status_line} на {method} {address}; "
            f"повторяем через {wait} с (попытка {attempt} из 4)\n")


def create_failed(url, text):
    return f"ошибка обработки POST запроса по адресу {url}{USERS}\nОшибка: {text}"


def update_failed(url, login, text):
    return f"ошибка обработки PUT запроса по адресу {url}{USERS}?username={login}\nОшибка: {text}"


def group_failed(login, group, text):
    return f"ошибка добавления пользователя {login} в группу {group}\nОшибка: {text}"


def not_followed(method, address, status_line, location):
    """The failure of a write that met a redirect which would turn it into a
    GET; the answer's empty body adds nothing after it."""
    return (f"{method} {address}: the site answered {status_line} with a redirect to {location}; a {method} "
            "is not followed there, since it would go on as a GET (check the scheme of the site address, "
            "or whether a login page stands in front of Jira)")


def close(created, disabled, go_today, gone_today, errors, updates="", create_all=False):
    """From the end of the creation pass to the end of the log. Every entry of
    the error list but an unmapped office is a failed step, left pending for
    the next run."""
    return (pu.creation_done(created, create_all) + pu.disable_pass() + updates
            + pu.summary(len(gone_today), disabled, go_today=go_today, gone_today=gone_today,
                         gone=gone_today, errors=errors, pending=sum(1 for e in errors if e is not GROMOV)))


def already_inactive(login):
    """The run's line for a leaver whose account Jira already shows inactive."""
    return pu.users(f"Учётная запись {login} уже отключена")


def login_page(url, target):
    return f"{url}/login.jsp?permissionViolation=true&os_destination={quote(target, safe='')}"


# An address without "@", and none at all: Jira refuses both.
NO_AT = pu.Person("Орлова", "Мария", "m.orlova", pu.OFFICE_DEV, pu.WORKS, pu.TODAY, mail="m.orlova.example.test")
NO_MAIL = pu.Person("Ким", "Денис", "d.kim", pu.OFFICE_SALES, pu.WORKS, pu.TODAY, mail="")
INVALID_EMAIL = f"{status(400)}: email - You must specify a valid email address."


def sandbox_text(name):
    """A text the sandbox answers with, as its module defines it."""
    spec = importlib.util.spec_from_file_location("jira_sandbox", pu.SOURCE_DIR / "tools/jira-sandbox/sandbox.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return getattr(module, name)


def login_page_lookup(url, login):
    """A lookup that the site sent on to its login page: named as such, with its address."""
    target = f"{USERS}?username={login}&expand=groups"
    return (f"GET {url}{target}: the site sent the request on to a login page, {login_page(url, target)}, which "
            "answered 200 OK with an HTML page instead of Jira's user record (a single sign-on layer in front of "
            "Jira?)")


SOKOLOV_PUT = f"{USERS}?username={SOKOLOV.login}"


def https_of(url, target):
    return url.replace("http:", "https:") + target


def login_page_create(url):
    return create_failed(url, not_followed("POST", url + USERS, "302 Found", login_page(url, USERS)))


def https_update(url):
    return update_failed(url, SOKOLOV.login, not_followed("PUT", url + SOKOLOV_PUT, "301 Moved Permanently",
                                                          https_of(url, SOKOLOV_PUT)))


def kept_active(url):
    return update_failed(url, SOKOLOV.login, f"Jira answered 200 OK but kept the account {SOKOLOV.login} "
                         "active (Jira before 8.3 ignores the active flag of an update)")


def read_only_create(url):
    return create_failed(url, f"{status(400)}: Cannot add user, all the user directories are read-only.")


def read_only_update(url):
    return update_failed(url, SOKOLOV.login, f"{status(400)}: Cannot edit user, the user directory is read-only.")


def read_only_group(login, group):
    return group_failed(login, group, f"Cannot add user '{login}' to group '{group}': the user directory is "
                        f"read-only.: {status(400)}")


def forbidden_create(url):
    return create_failed(url, f"{status(403)}: You do not have the permission to create users.")


def forbidden_update(url):
    return update_failed(url, SOKOLOV.login, f"{status(403)}: You do not have the permission to update users.")


def forbidden_group(login, group):
    return group_failed(login, group, f"You do not have the permission to edit group memberships.: {status(403)}")


ENTRY = re.compile(r"^(?=\[[^\]\n]*\]\[(?:Инфо|Ошибка)\] )", re.M)


def error_entries(log):
    """The error entries of a run log (with their continuation lines), or None."""
    entries = [e for e in ENTRY.split(log) if re.match(r"\[[^\]\n]*\]\[Ошибка\] ", e)]
    return "".join(entries) or None


# ---- the situations ----------------------------------------------------------------

@dataclasses.dataclass
class Situation:
    label: str
    staff: list
    # log(url): everything the run logs after its opening lines
    log: Callable
    seed: dict = dataclasses.field(default_factory=dict)   # login -> groups of a staff member
    args: tuple = ()
    options: tuple = ()                 # the sandbox's command-line switches
    token: str = TOKEN                  # the token the configuration gives
    faults: Callable = lambda url: []   # fault rules, given the site's address
    first_run: bool = False             # the day was run once before
    # {login: (active, groups)}: what the run leaves different from the seeded directory
    changes: dict = dataclasses.field(default_factory=dict)
    mails: tuple = ()                   # who gets a welcome mail
    # calls(sent): a check of the run's requests, [(method, path?query)]
    calls: Callable = lambda sent: True


def lookups_fail(lookup):
    """A hire and a leaver whose lookups fail: lookup(url, login) gives the
    failure's text. The leaver is read before any change, so no write is sent."""
    return dict(
        staff=[ORLOVA, SOKOLOV],
        seed={SOKOLOV.login: DEV_GROUPS},
        log=lambda url: (
            error(lookup(url, ORLOVA.login))
            + close(1, 0, [ORLOVA], [SOKOLOV], [ORLOVA, SOKOLOV], updates=error(lookup(url, SOKOLOV.login)))),
        calls=lambda sent: all(method == "GET" for method, _ in sent))


def every_write_fails(create, group, update, held=None):
    """A hire to create, an account to add to groups and a leaver, and every
    write fails: create(url), group(login, group) and update(url) give the texts.
    With `held`, the create is held back with that text before it is sent."""
    return dict(
        staff=[ORLOVA, BELOVA, SOKOLOV],
        seed={BELOVA.login: [], SOKOLOV.login: DEV_GROUPS},
        log=lambda url: (
            (error(held) if held else pu.created(url, ORLOVA.login) + error(create(url)))
            + pu.exists(BELOVA.login)
            + groups_step(BELOVA.login, pu.DEPARTMENTS[BELOVA.office], stop_at="jira-developers")
            + error(group(BELOVA.login, "jira-developers"))
            + groups_step(BELOVA.login, DEFAULT, stop_at=DEFAULT)
            + error(group(BELOVA.login, DEFAULT))
            + close(2, 0, [ORLOVA, BELOVA], [SOKOLOV], [ORLOVA, BELOVA, BELOVA, SOKOLOV], updates=(
                pu.updated(url, SOKOLOV.login) + error(update(url))))))


EVERYONE_IN_PLACE = [ORLOVA, KIM, BELOVA, ZAITSEVA, NOVIKOV]

SITUATIONS = [
    Situation(
        "a re-run on the same day",
        staff=[ORLOVA, KIM, BELOVA, GROMOV, SOKOLOV],
        seed={BELOVA.login: [], SOKOLOV.login: DEV_GROUPS},
        first_run=True,
        log=lambda url: (
            pu.exists(ORLOVA.login) + all_groups(ORLOVA, groups_of(ORLOVA))
            + pu.exists(KIM.login) + all_groups(KIM, groups_of(KIM))
            + pu.exists(BELOVA.login) + all_groups(BELOVA, groups_of(BELOVA))
            + close(3, 0, [ORLOVA, KIM, BELOVA], [SOKOLOV], [GROMOV],
                    updates=already_inactive(SOKOLOV.login))),
        changes={ORLOVA.login: (True, groups_of(ORLOVA)), KIM.login: (True, groups_of(KIM)),
                 BELOVA.login: (True, groups_of(BELOVA)), SOKOLOV.login: (False, DEV_GROUPS)},
        # Nothing is written again: the accounts are found by their names,
        # in their groups, the leaver already inactive; the site check, then
        # one lookup each.
        calls=lambda sent: sent[:2] == pu.SITE_CHECK and sorted(m for m, _ in sent) == ["GET"] * 6,
    ),
    Situation(
        "--create-all over existing accounts",
        staff=EVERYONE_IN_PLACE,
        seed={p.login: groups_of(p) for p in EVERYONE_IN_PLACE},
        args=("--create-all",),
        log=lambda url: (
            "".join(pu.exists(p.login) + all_groups(p, groups_of(p)) for p in EVERYONE_IN_PLACE)
            + close(5, 0, [ORLOVA, KIM, BELOVA], [], [], create_all=True)),
        calls=lambda sent: ("POST", USERS) not in sent,
    ),
    Situation(
        "a user already in some of the groups gets the rest",
        staff=[ORLOVA],
        seed={ORLOVA.login: ["jira-developers"]},
        log=lambda url: (
            pu.exists(ORLOVA.login) + all_groups(ORLOVA, ["jira-developers"])
            + close(1, 0, [ORLOVA], [], [])),
        changes={ORLOVA.login: (True, groups_of(ORLOVA))},
    ),
    Situation(
        "a write meets a login page (302) or http->https (301)",
        staff=[ORLOVA, SOKOLOV],
        seed={SOKOLOV.login: DEV_GROUPS},
        faults=lambda url: [
            {"method": "POST", "path": f"^{USERS}$", "status": 302, "redirect": login_page(url, USERS)},
            {"method": "PUT", "path": f"^{USERS}$", "status": 301, "redirect": https_of(url, SOKOLOV_PUT)},
        ],
        log=lambda url: (
            pu.created(url, ORLOVA.login) + error(login_page_create(url))
            + close(1, 0, [ORLOVA], [SOKOLOV], [ORLOVA, SOKOLOV], updates=(
                pu.updated(url, SOKOLOV.login) + error(https_update(url))))),
        # Neither write is repeated as a GET of the login page.
        calls=lambda sent: sent.count(("POST", USERS)) == 1 and not any("login.jsp" in t for _, t in sent),
    ),
    Situation(
        "a login page in front of the user lookups",
        # The lookup, a GET, may follow the 302; the login page is no user record.
        # (A login page in front of every REST call refuses the run at its site
        # check: test_site_proof.py.)
        faults=lambda url: [
            {"method": "GET", "path": f"^{USERS}$", "query": f"username={re.escape(p.login)}&", "status": 302,
             "redirect": login_page(url, f"{USERS}?username={p.login}&expand=groups")}
            for p in (ORLOVA, SOKOLOV)],
        **lookups_fail(login_page_lookup),
    ),
    Situation(
        "Jira older than 8.3 keeps the leaver active",
        # Someone at work, or the staff file would be refused as one where nobody works.
        staff=[ZAITSEVA, SOKOLOV],
        seed={SOKOLOV.login: DEV_GROUPS},
        options=("--jira-before-8-3",),
        log=lambda url: close(0, 0, [], [SOKOLOV], [SOKOLOV], updates=(
            pu.updated(url, SOKOLOV.login) + error(kept_active(url)))),
    ),
    Situation(
        "429 with a short Retry-After is asked again",
        staff=[ORLOVA],
        faults=lambda url: [{
            "method": "POST", "path": f"^{USERS}$", "times": 1, "status": 429,
            "headers": {"Retry-After": "1", "X-RateLimit-Limit": "10", "X-RateLimit-Remaining": "0",
                        "X-RateLimit-Interval-Seconds": "1", "X-RateLimit-FillRate": "1"},
            "body": {"errorMessages": ["Rate limit exceeded."], "errors": {}}}],
        log=lambda url: (
            pu.created(url, ORLOVA.login)
            + retried("USER", "429 Too Many Requests", "POST", url + USERS, 1, 2)
            + all_groups(ORLOVA) + close(1, 0, [ORLOVA], [], [])),
        changes={ORLOVA.login: (True, groups_of(ORLOVA))},
        mails=(ORLOVA.login,),
        calls=lambda sent: sent.count(("POST", USERS)) == 2,
    ),
    Situation(
        "503 once, then Jira is back",
        staff=[ORLOVA],
        faults=lambda url: [{
            "method": "POST", "path": f"^{GROUP_USER}$", "query": "groupname=office-north", "times": 1,
            "status": 503, "headers": {"Retry-After": "1"}, "content_type": "text/html",
            "body": "<html><body><h1>503 Service Unavailable</h1></body></html>"}],
        log=lambda url: (
            pu.created(url, ORLOVA.login)
            + groups_step(ORLOVA.login, pu.DEPARTMENTS[ORLOVA.office], stop_at="office-north")
            + retried("GROUP", "503 Service Unavailable", "POST", f"{url}{GROUP_USER}?groupname=office-north",
                      1, 2)
            + f"[GROUP][Инфо] Пользователь {ORLOVA.login} успешно добавлен в группу office-north\n"
            + groups_step(ORLOVA.login, DEFAULT) + close(1, 0, [ORLOVA], [], [])),
        changes={ORLOVA.login: (True, groups_of(ORLOVA))},
        mails=(ORLOVA.login,),
        calls=lambda sent: sent.count(("POST", f"{GROUP_USER}?groupname=office-north")) == 2,
    ),
    Situation(
        "a read-only directory",
        options=("--read-only",),
        **every_write_fails(read_only_create, read_only_group, read_only_update),
    ),
    Situation(
        "the token of a user who is no administrator",
        token=USER_TOKEN,
        # The licence's seats cannot be read either: the create waits for a
        # later run rather than risk the licence.
        **every_write_fails(forbidden_create, forbidden_group, forbidden_update, held=(
            f"Учётная запись {ORLOVA.login} не создана: лицензия Jira Software не прочитана: You do not have the "
            "permission to see application roles.: request failed. Please analyze the request body for more "
            "details. Status code: 403; шаг отложен до следующего запуска")),
    ),
    Situation(
        "create refused for an invalid e-mail address",
        staff=[NO_AT, NO_MAIL],
        log=lambda url: (
            pu.created(url, NO_AT.login) + error(create_failed(url, INVALID_EMAIL))
            + pu.created(url, NO_MAIL.login) + error(create_failed(url, INVALID_EMAIL))
            + close(2, 0, [NO_AT, NO_MAIL], [], [NO_AT, NO_MAIL])),
    ),
]


def run_day(run, folder, jira, situation, sink):
    pu.write_staff(folder / "staff.csv", situation.staff)
    pu.write_config(folder / "staffsync.yaml", jira.url, token=situation.token,
                    extra=pu.mail_settings(sink.port))
    return run("process-users", "-c", "staffsync.yaml", *situation.args, cwd=folder)


@pytest.mark.parametrize("situation", SITUATIONS, ids=[s.label for s in SITUATIONS])
def test_situation(run, workdir, tmp_path, situation):
    with Sandbox(token=TOKEN, groups=pu.GROUPS, user_tokens=[USER_TOKEN],
                 options=situation.options) as jira, pu.SmtpSink(tmp_path / "mail") as sink:
        url = jira.url
        people = {p.login: p for p in situation.staff}
        for login, groups in situation.seed.items():
            p = people[login]
            jira.seed_user(p.login, p.mail, p.full_name, groups=groups)
        seeded = pu.directory(jira)
        if situation.first_run:
            first = tmp_path / "first"
            first.mkdir()
            assert run_day(run, first, jira, situation, sink).returncode in (0, 2)
            assert not list(first.glob("logs/*/*/error.log")), "the first run went well"
            mails_before = len(sink.messages())
            jira.clear_requests()
        else:
            mails_before = 0
        jira.add_faults(situation.faults(url))

        proc = run_day(run, workdir, jira, situation, sink)
        out, err = pu.run_log(workdir)
        # 2 when the closing error list is not empty.
        assert proc.returncode == (0 if "Количество сотрудников c ошибками - 0\n" in out else 2), proc.stderr
        unmapped = (pu.unmapped_office(pu.OFFICE_NEW, 1, situation.staff.index(GROMOV) + 2)
                    if GROMOV in situation.staff else "")
        caller = "jira-user" if situation.token == USER_TOKEN else "admin"
        assert out == (pu.opening() + pu.proven(url, caller) + pu.csv_read() + unmapped
                       + pu.creation_pass("--create-all" in situation.args) + situation.log(url))
        # The error log holds the run log's error entries, and only those.
        assert err == error_entries(out)
        assert [m["To"] for m in sink.messages()[mails_before:]] == [people[m].mail for m in situation.mails]
        assert pu.directory(jira) == dict(seeded, **situation.changes)
        assert situation.calls(pu.site_requests(jira)), pu.site_requests(jira)
