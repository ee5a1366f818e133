"""Faults of the peers, end to end: the real binary against the Jira sandbox
(error pages, broken and slow answers) and against SMTP peers that break off,
stall or are not there.

Whatever a peer does, the run goes through: it logs every failed step as an
error line (in output.log and error.log, in order), records the employee in
StaffError once per failed step and keeps the step for the next run, goes on
with the next step or employee, closes with every summary line and exact
counts, and ends with status 2 when a step failed (0 otherwise).
"""
import re
import socket
import struct

import pytest

import test_process_users as pu
from sandbox import Sandbox
from smtp_peer import SmtpPeer

ORLOVA, KIM, SOKOLOV = pu.ORLOVA, pu.KIM, pu.SOKOLOV
STATUS = pu.STATUS
USER = "^/rest/api/2/user$"
GROUP = "^/rest/api/2/group/user$"


def platform(method, url):
    """The pattern of a failure without an answer: the method, the address
    and the HTTP client's own description of the fault."""
    return f'{method} {re.escape(url)}: [^\\n]+'


class Err:
    """An error line whose text is a pattern (parts from the platform)."""

    def __init__(self, pattern):
        self.pattern = pattern


def error(text):
    return Err(re.escape(text))


def expect(pieces):
    """(pattern of output.log, pattern of error.log) from exact texts and Err lines."""
    out, err = "", ""
    for piece in pieces:
        if isinstance(piece, Err):
            line = re.escape("[USERS][Ошибка] ") + piece.pattern + "\n"
            out += line
            err += line
        else:
            out += re.escape(piece)
    return out, err


def check_run(proc, workdir, pieces):
    failed = any(isinstance(p, Err) for p in pieces)
    assert proc.returncode == (2 if failed else 0), proc.stderr.decode()
    out, err = pu.run_log(workdir)
    out_pattern, err_pattern = expect(pieces)
    assert re.fullmatch(out_pattern, out), out
    if err_pattern:
        assert err is not None and re.fullmatch(err_pattern, err), err
    else:
        assert err is None, err
    # Every error text reaches the console too, twice.
    for line in (err or "").split("[USERS][Ошибка] ")[1:]:
        assert proc.stdout.decode("utf-8").count(line) >= 2, line


# ---- Jira ------------------------------------------------------------------------

def lookup(login):
    return {"method": "GET", "path": USER, "query": f"username={re.escape(login)}(&|$)"}


UNSETTLED = ("; the request had gone out, so whether Jira carried it out is unknown; this was the one re-send "
             "after reading Jira back showed the request not carried out, and Jira still does not show it "
             "carried out")


def resent(method, address):
    """The client's line before the one re-send of a write whose answer was lost."""
    return (f"[USER][Инфо] Ответ на {method} запрос по адресу {address} не получен, а чтение из Jira показало, "
            "что он не выполнен: отправляем его ещё раз\n")


def group_resent(login, group):
    return (f"[GROUP][Инфо] Ответ на добавление пользователя {login} в группу {group} не получен, а чтение из "
            "Jira показало, что он не в группе: отправляем запрос ещё раз\n")


def jira_cases(url):
    """label -> (fault rules, expected log pieces, hires left without an
    account). The day: Orlova and Kim start today, Sokolov's last day was
    yesterday."""
    user = f"{url}/rest/api/2/user"
    put_sokolov = f"{user}?username={SOKOLOV.login}"
    get = lambda p: f"{user}?username={p.login}&expand=groups"  # noqa: E731
    add = f"{url}/rest/api/2/group/user?groupname="
    head = [pu.opening(), pu.proven(url), pu.csv_read(), pu.creation_pass()]
    orlova_ok = [pu.created(url, ORLOVA.login), pu.both_groups(ORLOVA)]
    kim_ok = [pu.created(url, KIM.login), pu.both_groups(KIM)]
    middle = [pu.creation_done(2), pu.disable_pass(), pu.updated(url, SOKOLOV.login)]

    def tail(disabled, errors):
        # Each failed step is left pending for the next run.
        return pu.summary(1, disabled, go_today=[ORLOVA, KIM], gone_today=[SOKOLOV],
                          gone=[SOKOLOV], errors=errors, pending=len(errors))

    return {
        "500 with a JSON reply on a create": (
            [dict(method="POST", path=USER, status=500, times=1,
                  body={"errorMessages": ["java.lang.NullPointerException"], "errors": {}})],
            head + [pu.created(url, ORLOVA.login),
                    error(f"ошибка обработки POST запроса по адресу {user}\nОшибка: {STATUS.format(500)}"
                          ": java.lang.NullPointerException")]
            + kim_ok + middle + [tail(1, [ORLOVA])], {ORLOVA.login}),
        "an HTML error page on a lookup": (
            [dict(lookup(ORLOVA.login), status=502, reason="Bad Gateway",
                  content_type="text/html;charset=UTF-8",
                  body="<html><body><h1>Jira is down for maintenance</h1></body></html>")],
            head + [error("502 Bad Gateway: <html><body><h1>Jira is down for maintenance"
                          f"</h1></body></html>: {STATUS.format(502)}")]
            + kim_ok + middle + [tail(1, [ORLOVA])], {ORLOVA.login}),
        "a truncated body on a lookup": (
            [dict(lookup(ORLOVA.login), action="truncate", status=200, body='{"name": "m.orl')],
            head + [Err("No response returned: " + platform("GET", get(ORLOVA)))]
            + kim_ok + middle + [tail(1, [ORLOVA])], {ORLOVA.login}),
        # Every answer to the write is cut off: Jira is read back, the write
        # sent once more, and the step fails as one whose outcome is unknown.
        "a connection reset in the middle of every group answer": (
            [dict(method="POST", path=GROUP, query="groupname=jira-sales$", action="reset",
                  status=201, body='{"name": "jira-sales", "sel')],
            head + orlova_ok + [pu.created(url, KIM.login),
                                pu.grouped(KIM.login, "jira-sales", added=[]),
                                group_resent(KIM.login, "jira-sales"),
                                Err(re.escape(f"ошибка добавления пользователя {KIM.login} в группу "
                                              "jira-sales\nОшибка: No response returned: ")
                                    + platform("POST", add + "jira-sales") + re.escape(UNSETTLED)),
                                pu.grouped(KIM.login, pu.DEFAULT_GROUPS)]
            + middle + [tail(1, [KIM])], set()),
        "a connection reset in the middle of a deactivation answer, once": (
            [dict(method="PUT", path=USER, action="reset", status=200, body='{"name": "i.sok', times=1)],
            head + orlova_ok + kim_ok + middle + [resent("PUT", put_sokolov), tail(1, [])], set()),
        "a connection reset in the middle of every deactivation answer": (
            [dict(method="PUT", path=USER, action="reset", status=200, body='{"name": "i.sok')],
            head + orlova_ok + kim_ok + middle
            + [resent("PUT", put_sokolov),
               Err(re.escape(f"ошибка обработки PUT запроса по адресу {put_sokolov}\nОшибка: ")
                   + platform("PUT", put_sokolov) + re.escape(UNSETTLED)),
               tail(0, [SOKOLOV])], set()),
        "a deactivation carried out whose answer is lost": (
            [dict(method="PUT", path=USER, apply_first=True, action="close")],
            head + orlova_ok + kim_ok + middle
            + [f"[USER][Инфо] Пользователь {SOKOLOV.login} деактивирован: ответ Jira на PUT запрос не получен, "
               "чтение из Jira это подтвердило\n", tail(1, [])], set()),
        "a connection closed without an answer on a lookup": (
            [dict(lookup(KIM.login), action="close")],
            head + orlova_ok + [Err("No response returned: " + platform("GET", get(KIM)))]
            + middle + [tail(1, [KIM])], {KIM.login}),
        # libcurl does not send it again on its own; reading Jira back shows
        # it was not carried out, and it is sent once more.
        "a create cut off after it went out on a kept-alive connection": (
            [dict(method="POST", path=USER, action="close", times=1)],
            head + [pu.created(url, ORLOVA.login), resent("POST", user), pu.both_groups(ORLOVA)]
            + kim_ok + middle + [tail(1, [])], set()),
        "a create carried out whose answer is lost": (
            [dict(method="POST", path=USER, apply_first=True, action="close", times=1)],
            head + [pu.created(url, ORLOVA.login),
                    f"[USER][Инфо] Пользователь {ORLOVA.login} создан: ответ Jira на POST запрос не получен, "
                    "чтение из Jira это подтвердило\n", pu.both_groups(ORLOVA)]
            + kim_ok + middle + [tail(1, [])], set()),
        "a rate-limited create is asked again": (
            [dict(method="POST", path=USER, status=429, times=1, headers={"Retry-After": "1"},
                  body={"errorMessages": ["Rate limit exceeded."], "errors": {}})],
            head + [pu.created(url, ORLOVA.login),
                    f"[USER][Инфо] Jira ответил 429 Too Many Requests на POST {user}; повторяем через 1 с "
                    "(попытка 2 из 4)\n",
                    pu.both_groups(ORLOVA)]
            + kim_ok + middle + [tail(1, [])], set()),
        "slow answers": (
            [dict(lookup(ORLOVA.login), delay=3, action="pass"),
             dict(method="PUT", path=USER, delay=2, action="pass")],
            head + orlova_ok + kim_ok + middle + [tail(1, [])], set()),
        # The leaver's account is read before any change: that lookup fails
        # too, and no write is sent.
        # (A 500 for the site check refuses the run before any change:
        # test_site_proof.py.)
        "500 on every user-directory request": (
            [dict(path="^/rest/api/2/(user|group/user)$", status=500, content_type="text/plain", body="down")],
            head + [error(f"500 Internal Server Error: down: {STATUS.format(500)}"),
                    error(f"500 Internal Server Error: down: {STATUS.format(500)}"),
                    pu.creation_done(2), pu.disable_pass(),
                    error(f"500 Internal Server Error: down: {STATUS.format(500)}"),
                    tail(0, [ORLOVA, KIM, SOKOLOV])], {ORLOVA.login, KIM.login}),
    }


JIRA_LABELS = list(jira_cases("http://x").keys())


@pytest.mark.parametrize("label", JIRA_LABELS)
def test_jira_faults(run, workdir, label):
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira:
        jira.seed_user(SOKOLOV.login, SOKOLOV.mail, SOKOLOV.full_name)
        faults, pieces, missing = jira_cases(jira.url)[label]
        jira.add_faults(faults)
        pu.write_staff(workdir / "staff.csv", [ORLOVA, KIM, SOKOLOV])
        pu.write_config(workdir / "staffsync.yaml", jira.url)
        proc = run("process-users", "-c", "staffsync.yaml")
        check_run(proc, workdir, pieces)
        # No write reaches Jira twice, whatever broke, but for the one re-send
        # after reading Jira back showed it not carried out (or a retry after
        # 429).
        writes = [(r["method"], r["target"], r["body"]) for r in jira.requests()
                  if r["method"] in ("POST", "PUT")]
        again = sum(1 for p in pieces if isinstance(p, str) and "отправляем" in p)
        assert len(writes) == len(set(writes)) + again + (1 if "rate-limited" in label else 0), writes
        # A broken exchange spoils only its own step: the directory shows
        # every other step done.
        got = pu.directory(jira)
        assert {p.login for p in (ORLOVA, KIM)} - got.keys() == missing, label
        deactivated = not any(isinstance(p, Err)
                              and ("PUT" in p.pattern or label == "500 on every user-directory request")
                              for p in pieces)
        assert got[SOKOLOV.login][0] is not deactivated, label


# ---- SMTP ------------------------------------------------------------------------

class DroppingPeer(SmtpPeer):
    """An SMTP peer that accepts everything up to DATA, answers 354, reads the
    first piece of the message and then resets the connection."""

    def __init__(self, max_sessions=4):
        super().__init__(max_sessions=max_sessions)
        self.dropped = 0

    def _session(self, conn):
        try:
            self._drop_in_data(conn)
        except OSError:
            pass

    def _drop_in_data(self, conn):
        conn.settimeout(5)
        reader = conn.makefile("rb")
        conn.sendall(b"220 peer.test ESMTP ready\r\n")
        while True:
            line = reader.readline(4096)
            if not line:
                return
            command = line.split(b" ", 1)[0].strip().upper()
            if command == b"DATA":
                conn.sendall(b"354 end data with <CR><LF>.<CR><LF>\r\n")
                reader.read(2048)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.dropped += 1
                return
            if command == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            conn.sendall(b"250 peer.test\r\n")


def mail_day(workdir, jira, port, people):
    for p in people:
        if p.status == pu.GONE:
            jira.seed_user(p.login, p.mail, p.full_name)
    pu.write_staff(workdir / "staff.csv", people)
    pu.write_config(workdir / "staffsync.yaml", jira.url, extra=pu.mail_settings(port))


def mail_pieces(url, hires, mail_error, gone=(SOKOLOV,)):
    """Each hire: created, the mail error, then both group steps."""
    pieces = [pu.opening(), pu.proven(url), pu.csv_read(), pu.creation_pass()]
    for p in hires:
        pieces += [pu.created(url, p.login), Err(mail_error), pu.both_groups(p)]
    pieces += [pu.creation_done(len(hires)), pu.disable_pass()]
    pieces += [pu.updated(url, p.login) for p in gone]
    pieces.append(pu.summary(len(gone), len(gone), go_today=list(hires), gone_today=list(gone),
                             gone=list(gone), errors=list(hires), pending=len(hires)))
    return pieces


CONNECT = re.escape("не удалось создать почтовый клиент: ")


def test_smtp_connection_dropped_during_data(run, workdir):
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira, DroppingPeer() as peer:
        mail_day(workdir, jira, peer.port, [ORLOVA, KIM, SOKOLOV])
        proc = run("process-users", "-c", "staffsync.yaml")
        dropped = peer.dropped
        check_run(proc, workdir, mail_pieces(jira.url, [ORLOVA, KIM],
                                             re.escape("failed to send email: ") + "[^\\n]+"))
        assert pu.directory(jira)[KIM.login] == (True, sorted(["jira-sales", pu.DEFAULT_GROUPS]))
    assert dropped == 2


def test_smtp_greeting_stalls(run, workdir):
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira, SmtpPeer(greeting=None) as peer:
        mail_day(workdir, jira, peer.port, [ORLOVA, SOKOLOV])
        proc = run("process-users", "-c", "staffsync.yaml", timeout=90)
        check_run(proc, workdir, mail_pieces(
            jira.url, [ORLOVA], CONNECT + re.escape("Mail Error: SMTP Connection timed out")))


def test_smtp_connection_refused(run, workdir):
    # A loopback port where nothing listens: bound, never listening.
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira:
            mail_day(workdir, jira, port, [ORLOVA, KIM, SOKOLOV])
            proc = run("process-users", "-c", "staffsync.yaml")
            check_run(proc, workdir, mail_pieces(
                jira.url, [ORLOVA, KIM],
                CONNECT + re.escape("Mail Error on dialing with encryption type None: ") + "[^\\n]+"))
