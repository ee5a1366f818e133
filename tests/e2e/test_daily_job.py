"""The daily job over time, end to end: the real binary against the Jira
sandbox, the date moved by libfaketime. Missed days caught up with failures on
the way, kill -9 at each kind of step, two runs at once, a state that cannot
be used, the guards that read the state, a stop signal, a peer that never
answers, and the person cases of a staff file an HR system really produces.
"""
import datetime
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from daily_job import (ALL_GROUPS, D0, Job, SOURCE_DIR, binary, expected_directory, hire, leaver,
                       request_seen, small_log_folder, wait_for)

DAY = datetime.timedelta(days=1)
USER = "^/rest/api/2/user$"
GROUP = "^/rest/api/2/group/user$"



# ---- missed days, with a failure on each day ------------------------------------

def day_fault(d):
    """One failure on day D0+d: a create, a group add, a deactivation or a
    lookup, in turn."""
    return [
        {"method": "POST", "path": USER, "status": 500, "times": 1},
        {"method": "POST", "path": GROUP, "query": "groupname=office-north", "status": 500, "times": 1},
        {"method": "PUT", "path": USER, "status": 500, "times": 1},
        {"method": "GET", "path": USER, "query": f"username=h{d}&", "status": 500, "times": 1},
    ][d % 4]


@pytest.mark.parametrize("k", range(1, 8))
def test_days_with_failures_then_a_missed_day_are_caught_up(tmp_path, k):
    last = k + 2
    rows = []
    for d in range(last + 1):
        rows += [hire(f"h{d}", D0 + d * DAY), leaver(f"l{d}", D0 + (d - 1) * DAY)]
    with Job(tmp_path) as job:
        for d in range(last + 1):
            job.jira.seed_user(f"l{d}", f"l{d}@example.test", "Ф И")
        job.staff(rows)
        assert job.run(D0).returncode == 0
        for d in range(1, k + 1):
            job.jira.add_faults([day_fault(d)])
            proc = job.run(D0 + d * DAY)
            assert proc.returncode == 2, (d, job.last_log())
            job.jira.clear_faults()
        # Day k+1: the machine is off. Day k+2 catches it up and retries.
        proc = job.run(D0 + last * DAY)
        assert proc.returncode == 0, job.last_log()
        assert "Наверстываем пропущенные дни: последний завершённый день - " in job.last_log()
        want = expected_directory(rows, D0 + last * DAY, seeded=[f"l{d}" for d in range(last + 1)])
        assert job.directory() == want
        # A further run changes nothing.
        before = len(job.writes())
        proc = job.run(D0 + last * DAY)
        assert proc.returncode == 0, job.last_log()
        assert len(job.writes()) == before
        assert job.directory() == want


# ---- kill -9 at each kind of step ------------------------------------------------

class SlowSink:
    """tools/smtp-sink with --data-delay: it prints DATA once a message's data
    arrived and stores it only after the delay."""

    def __init__(self, out, delay):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-u", str(SOURCE_DIR / "tools" / "smtp-sink" / "smtp_sink.py"),
             "--port", "0", "--out", str(out), "--data-delay", str(delay)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        self.out = out
        self.port = int(self.proc.stdout.readline().split()[1])
        self.data = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        for line in self.proc.stdout:
            if line.strip() == "DATA":
                self.data.set()

    def messages(self):
        return sorted(self.out.glob("*.eml"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


KILL_POINTS = {
    "create": ({"method": "POST", "path": USER, "delay": 2, "action": "pass", "times": 1}, ("POST", "/rest/api/2/user")),
    "group add": ({"method": "POST", "path": GROUP, "query": "groupname=office-north", "delay": 2, "action": "pass",
                   "times": 1}, ("POST", "groupname=office-north")),
    "deactivation": ({"method": "PUT", "path": USER, "delay": 2, "action": "pass", "times": 1},
                     ("PUT", "username=b.gone")),
    "welcome mail": (None, None),
}


@pytest.mark.parametrize("point", list(KILL_POINTS))
def test_kill_9_at_each_step_then_a_rerun_finishes_once(tmp_path, point):
    fault, seen = KILL_POINTS[point]
    (tmp_path / "mail").mkdir()
    sink = SlowSink(tmp_path / "mail", 3 if fault is None else 0)
    try:
        with Job(tmp_path, mail_port=sink.port) as job:
            job.jira.seed_user("b.gone", "b.gone@example.test", "Ф И")
            job.staff([hire("a.new", D0), leaver("b.gone", D0 - DAY)])
            if fault:
                job.jira.add_faults([fault])
            proc = job.start(D0)
            if fault:
                assert wait_for(request_seen(job, *seen)), point
            else:
                assert sink.data.wait(20), point
            proc.kill()
            proc.wait(timeout=10)
            time.sleep(2.5)  # the sandbox carries the delayed request out
            job.jira.clear_faults()

            rerun = job.run(D0)
            assert rerun.returncode == 0, (point, job.last_log())
            assert job.directory() == {"a.new": (True, ALL_GROUPS), "b.gone": (False, [])}, point
            writes = job.writes()
            assert len(writes) == len(set(writes)), (point, writes)
            assert [w for w in writes if w[1] == "/rest/api/2/user"].__len__() == 1, point
            assert len(sink.messages()) == 1, point
    finally:
        sink.stop()


# ---- kill -9 at every sync point of the state -----------------------------------

def strace_env(job, day):
    """The run's environment under strace: LeakSanitizer cannot work under
    ptrace, so a sanitized build runs there without its leak check."""
    env = job.env(day)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def traced(job, day, *strace_args):
    """The run under strace, libfaketime preloaded into the run only."""
    env = strace_env(job, day)
    preload_libs = env.pop("LD_PRELOAD")
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-E", f"LD_PRELOAD={preload_libs}", *strace_args,
               *job.command()]
    return subprocess.run(command, cwd=job.dir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)


def sync_day(tmp_path, sink):
    job = Job(tmp_path, mail_port=sink.port)
    job.__enter__()
    job.jira.seed_user("b.gone", "b.gone@example.test", "Ф И")
    job.staff([hire("a.new", D0), hire("c.new", D0), leaver("b.gone", D0 - DAY)])
    return job


def sync_calls(tmp_path):
    """How many fsync and fdatasync calls a whole run of sync_day makes."""
    (tmp_path / "mail").mkdir()
    sink = SlowSink(tmp_path / "mail", 0)
    job = sync_day(tmp_path, sink)
    try:
        summary = tmp_path / "summary"
        env = strace_env(job, D0)
        preload_libs = env.pop("LD_PRELOAD")
        subprocess.run(["strace", "-f", "-c", "-U", "name,calls", "-e", "trace=fsync,fdatasync", "-o", str(summary),
                        "-E", f"LD_PRELOAD={preload_libs}", *job.command()], cwd=job.dir, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True)
        counts = dict(re.findall(r"^\s*(\w+)\s+(\d+)\s*$", summary.read_text(), flags=re.M))
        return int(counts.get("fsync", 0)), int(counts.get("fdatasync", 0))
    finally:
        job.__exit__(None, None, None)
        sink.stop()


# Every sync of a run with two hires (two creates, two mails) and a leaver:
# fsyncs of the snapshots (file and folder, before the first create and at
# the end) and of the run's report, and the journal's fdatasyncs (the second
# create's intent, each mail's intent and each mail's end; the first create's
# intent is in the first snapshot).
SYNC_POINTS = [("fsync", n) for n in range(1, 7)] + [("fdatasync", n) for n in range(1, 6)]


def test_the_sync_points_are_the_ones_killed_below(tmp_path):
    assert sync_calls(tmp_path) == (6, 5)


@pytest.mark.parametrize("call,nth", SYNC_POINTS)
def test_kill_9_at_every_sync_point_then_a_rerun_finishes_once(tmp_path, call, nth):
    (tmp_path / "mail").mkdir()
    sink = SlowSink(tmp_path / "mail", 0)
    job = sync_day(tmp_path, sink)
    try:
        killed = traced(job, D0, "-e", f"inject={call}:signal=KILL:when={nth}")
        assert killed.returncode != 0, (call, nth, "the run was not killed")
        rerun = job.run(D0)
        assert rerun.returncode == 0, (call, nth, job.last_log())
        assert job.directory() == {"a.new": (True, ALL_GROUPS), "c.new": (True, ALL_GROUPS),
                                   "b.gone": (False, [])}, (call, nth)
        creates = [w for w in job.writes() if w[0] == "POST" and w[1] == "/rest/api/2/user"]
        assert len(creates) == 2, (call, nth, creates)
        mails = [m.read_text(errors="replace") for m in sink.messages()]
        assert len(mails) == 2, (call, nth)
        assert sum("a.new" in m for m in mails) == 1 and sum("c.new" in m for m in mails) == 1, (call, nth)
        status = subprocess.run([str(binary()), "status", "-c", "staffsync.yaml"], cwd=job.dir,
                                capture_output=True, timeout=60)
        assert status.returncode == 0, status.stdout.decode()
    finally:
        job.__exit__(None, None, None)
        sink.stop()


def test_torn_journal_line_is_skipped_with_a_warning(tmp_path):
    (tmp_path / "mail").mkdir()
    sink = SlowSink(tmp_path / "mail", 0)
    job = sync_day(tmp_path, sink)
    try:
        # Killed at the second mail's intent: the journal holds lines after
        # the start's snapshot.
        assert traced(job, D0, "-e", "inject=fdatasync:signal=KILL:when=4").returncode != 0
        journal = job.dir / "state" / "state.journal"
        lines = journal.read_bytes()
        assert lines.endswith(b"\n") and lines.count(b"\n") >= 2
        journal.write_bytes(lines + b'{"generation":1,"login":"c.n')
        rerun = job.run(D0)
        assert rerun.returncode == 0, job.last_log()
        assert "оборвана" in job.last_log()
        assert len(sink.messages()) == 2

        # Damage before the last line: refused, the journal left as it is.
        job.staff([hire("a.new", D0), hire("c.new", D0), hire("d.new", D0 + DAY)])
        damaged = b'{"generation":2,"log\n' + b'{"generation":2,"login":"x","step":"create","removed":true}\n'
        journal.write_bytes(damaged)
        job.jira.clear_requests()
        assert job.run(D0 + DAY).returncode == 1
        assert "state.journal: строка 1 журнала" in job.last_log()
        assert journal.read_bytes() == damaged
        assert job.jira.requests() == []
    finally:
        job.__exit__(None, None, None)
        sink.stop()


# ---- one run at a time -----------------------------------------------------------

def test_two_runs_started_together_one_exits_3(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0)])
        job.jira.add_faults([{"method": "POST", "path": USER, "delay": 1, "action": "pass"}])
        env = job.env(D0)  # the same moment: the two would share one log folder
        procs = [subprocess.Popen(job.command(), cwd=job.dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        results = [(p.wait(timeout=60), p.stdout.read(), p.stderr.read()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        assert sorted(r[0] for r in results) == [0, 3], results
        _, out, err = next(r for r in results if r[0] == 3)
        assert out == b""
        lines = err.decode().splitlines()
        assert len(lines) == 1 and str(procs[[r[0] for r in results].index(0)].pid) in lines[0], lines
        writes = job.writes()
        assert len(writes) == len(set(writes)) == 4, writes  # one create, three groups
        assert job.last_log().count("Парсим файл") == 1, "the second run wrote nothing into the log"


@pytest.mark.parametrize("how", ["removed", "replaced"])
def test_a_run_whose_lock_file_is_taken_away_stops_before_its_next_change(tmp_path, how):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0), hire("c.new", D0)])
        job.jira.add_faults([{"method": "POST", "path": USER, "delay": 2, "action": "pass", "times": 1}])
        proc = job.start(D0)
        assert wait_for(request_seen(job, "POST", "/rest/api/2/user"))
        lock = job.dir / "state" / "lock"
        lock.unlink()
        if how == "replaced":
            lock.write_text("")
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        assert proc.returncode == 4, job.last_log()
        assert "state/lock" in job.last_log()
        # The create under way went through; nothing was sent after it.
        assert [w[1] for w in job.writes()] == ["/rest/api/2/user"]


# ---- a state that cannot be used -------------------------------------------------

def test_damaged_state_and_state_from_the_future_change_nothing(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0), hire("c.next", D0 + 5 * DAY)])
        # A state written on a later day (a clock set back since).
        assert job.run(D0 + 5 * DAY).returncode == 0
        job.jira.clear_requests()
        proc = job.run(D0)
        assert proc.returncode == 1
        assert "позже сегодняшнего" in job.last_log()
        assert job.jira.requests() == []

        state = job.dir / "state" / "state.json"
        state.write_text("{ not a state", encoding="utf-8")
        proc = job.run(D0 + 6 * DAY)
        assert proc.returncode == 1
        assert job.jira.requests() == []
        assert state.read_text(encoding="utf-8") == "{ not a state", "never overwritten"


# ---- the guards that read the state ------------------------------------------------

def test_shrink_guard_refuses_then_allows_with_its_option(tmp_path):
    workers = [hire(f"w{i}", D0 - 100 * DAY) for i in range(10)]
    with Job(tmp_path) as job:
        job.staff(workers)
        assert job.run(D0).returncode == 0
        job.staff(workers[:7])  # an export cut short
        job.jira.clear_requests()
        proc = job.run(D0 + DAY)
        assert proc.returncode == 1
        log = job.last_log()
        assert "работающих сотрудников 7, а в последнем завершённом запуске было 10" in log
        assert "--max-staff-drop=30" in log
        # The site check alone: it comes before the staff file.
        assert [(r["method"], r["path"]) for r in job.jira.requests()] == [
            ("GET", "/rest/api/2/serverInfo"), ("GET", "/rest/api/2/myself")]
        assert job.run(D0 + DAY, "--max-staff-drop=0").returncode == 0


def test_catch_up_bound_refuses_then_allows_with_its_option(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0 + 20 * DAY)])
        assert job.run(D0).returncode == 0
        job.jira.clear_requests()
        late = D0 + 40 * DAY
        proc = job.run(late)
        assert proc.returncode == 1
        assert "--catch-up-days=40" in job.last_log()
        assert job.jira.requests() == []
        assert job.run(late, "--catch-up-days=40").returncode == 0
        # The hire of a day inside the missed span is caught up.
        assert job.directory() == {"a.new": (True, ALL_GROUPS)}


# ---- stop signals and peers that never answer -------------------------------------

def test_sigterm_during_a_slow_create_closes_the_run_and_keeps_the_rest(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0), hire("b.next", D0)])
        job.jira.add_faults([{"method": "POST", "path": USER, "delay": 2, "action": "pass", "times": 1}])
        proc = job.start(D0)
        assert wait_for(request_seen(job, "POST", "/rest/api/2/user"))
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 4
        proc.stdout.close()
        proc.stderr.close()
        log = job.last_log()
        assert "Запуск прерван сигналом SIGTERM на сотруднике a.new" in log
        assert "[USERS][Инфо] Количество сотрудников c ошибками - 0\n" in log
        assert "Список сотрудников с ошибками:\n[]" in log
        # The create in flight finished; nothing else started.
        assert [w[1] for w in job.writes()] == ["/rest/api/2/user"]
        rerun = job.run(D0)
        assert rerun.returncode == 0, job.last_log()
        assert job.directory() == {"a.new": (True, ALL_GROUPS), "b.next": (True, ALL_GROUPS)}
        assert len([w for w in job.writes() if w[1] == "/rest/api/2/user"]) == 2


def test_a_listener_that_never_answers_ends_within_the_limit(tmp_path):
    with socket.socket() as listener, Job(tmp_path) as job:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        config = (job.dir / "staffsync.yaml").read_text(encoding="utf-8")
        (job.dir / "staffsync.yaml").write_text(config.replace(job.jira.url, f"http://127.0.0.1:{port}"),
                                                encoding="utf-8")
        job.staff([hire("a.new", D0)])
        started = time.monotonic()
        proc = job.run(D0, "--request-timeout=2", timeout=60)
        # The site check is the first request: it ends at the limit and the
        # run is refused before any change.
        assert proc.returncode == 1, job.last_log()
        assert time.monotonic() - started < 30
        errors = (sorted(job.dir.glob("logs/*/*"))[-1] / "error.log").read_text(encoding="utf-8")
        assert (f"GET http://127.0.0.1:{port}/rest/api/2/serverInfo: the request did not complete within its time "
                "limit of 2 s") in errors, errors


# ---- one person, one outcome ------------------------------------------------------

OLD = datetime.date(2020, 3, 1)


def person_cases():
    """label -> (rows, seeded accounts {login: (active, groups)}, options, exit
    status, final directory, writes [(method, target)], log lines, error
    logins)."""
    in_step = (True, ALL_GROUPS)
    old_leavers = [leaver(f"o{i}", OLD) for i in range(5)]
    return {
        "a renewed contract: a row that ended yesterday and one that starts today": (
            [leaver("r.renew", D0 - DAY, hired=OLD), hire("r.renew", D0)], {"r.renew": in_step}, [], 0,
            {"r.renew": in_step}, [], [], ""),
        "a rehire: the inactive account is made active again and grouped": (
            [hire("r.back", D0)], {"r.back": (False, [])}, [], 0, {"r.back": in_step},
            [("PUT", "/rest/api/2/user?username=r.back"),
             ("POST", "/rest/api/2/group/user?groupname=jira-developers"),
             ("POST", "/rest/api/2/group/user?groupname=office-north"),
             ("POST", "/rest/api/2/group/user?groupname=jira-software-users")],
            ["Учётная запись r.back была отключена: она снова включена",
             "Количество снова включённых сотрудников - 1"], ""),
        "--disable-all over a worker's old leaver row": (
            [leaver("w.again", OLD - 300 * DAY), hire("w.again", OLD)], {"w.again": in_step}, ["--disable-all"],
            0, {"w.again": in_step}, [], ["Количество отключенных сотрудников - 0"], ""),
        "two working rows that disagree on the office": (
            [hire("t.two", D0), hire("t.two", D0, office="b43f8e2a-61c7-4f05-8a9d-2e7c5b1d9f03")], {}, [], 2, {},
            [], [], "t.two"),
        "--disable-all over old-dated leavers whose accounts are still active: the guard": (
            old_leavers + [hire("w.works", OLD)], {f"o{i}": (True, []) for i in range(5)},
            ["--disable-all", "--max-deactivations=3"], 1, {f"o{i}": (True, []) for i in range(5)}, [],
            ["Запуск остановлен: он отключил бы учётных записей: 5, а предел --max-deactivations "
             "(maxDeactivations) - 3. Если так и должно быть, запустите ещё раз с --max-deactivations=5 "
             "(0 снимает предел)"], None),
        "leavers already inactive or absent: read, not written": (
            [leaver("i.off", D0 - DAY), leaver("n.none", D0 - DAY), hire("w.works", OLD)],
            {"i.off": (False, [])}, [], 0, {"i.off": (False, [])}, [],
            ["Учётная запись i.off уже отключена", "Учётной записи n.none нет в Jira: отключать нечего",
             "Количество отключенных сотрудников - 0"], ""),
    }



@pytest.mark.parametrize("label", list(person_cases()))
def test_person_cases(tmp_path, label):
    rows, seeded, options, status, want, writes, lines, errors = person_cases()[label]
    with Job(tmp_path) as job:
        for login, (active, groups) in seeded.items():
            job.jira.seed_user(login, f"{login}@example.test", "Ф И", active=active, groups=groups)
        job.staff(rows)
        proc = job.run(D0, *options)
        log = job.last_log()
        assert proc.returncode == status, log
        assert job.directory() == want
        assert [(m, t) for m, t, _ in job.writes()] == writes
        for line in lines:
            assert f"[USERS][{'Ошибка' if status == 1 else 'Инфо'}] {line}\n" in log, line
        if errors is not None:
            error_list = log.split("Список сотрудников с ошибками:\n", 1)[1]
            assert [p.split(" ")[4] for p in error_list.strip()[2:-2].split("} {") if p] == (
                errors.split() if errors else []), error_list


def test_a_dry_run_shows_the_catch_up_and_saves_nothing(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0 + 2 * DAY)])
        assert job.run(D0).returncode == 0
        state = (job.dir / "state" / "state.json").read_bytes()
        job.jira.clear_requests()
        proc = job.run(D0 + 3 * DAY, "--dry-run")
        assert proc.returncode == 0
        log = job.last_log()
        assert ("Наверстываем пропущенные дни: последний завершённый день - 2025-06-02; выходящих на работу с "
                "2025-06-03 по 2025-06-05 - 1, уволенных с 2025-06-02 по 2025-06-04 - 0") in log
        assert "Все сотрудники (выходящих на работу сегодня, 1) - обработаны" in log
        assert job.jira.requests() == []
        assert (job.dir / "state" / "state.json").read_bytes() == state


# ---- the run report and a log that can no longer be written -------------------------

def read_metrics(text):
    """{name or name{labels}: value} from the Prometheus text format; comment
    lines skipped, every other line must be a sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)', line)
        assert m, line
        samples[m.group(1)] = float(m.group(2))
    return samples


def log_count(log, text):
    m = re.search(rf"\] {re.escape(text)} - (\d+)\n", log)
    return int(m.group(1)) if m else 0


def test_run_json_and_metrics_agree_with_the_log(tmp_path):
    with Job(tmp_path, extra_config="") as job:
        metrics = job.dir / "staffsync.prom"
        config = (job.dir / "staffsync.yaml").read_text(encoding="utf-8")
        (job.dir / "staffsync.yaml").write_text(
            config.replace("processUsers:\n", f"processUsers:\n  metricsFile: {metrics}\n"), encoding="utf-8")
        job.jira.seed_user("b.gone", "b.gone@example.test", "Ф И")
        job.jira.seed_user("c.off", "c.off@example.test", "Ф И", active=False)
        job.jira.add_faults([{"method": "POST", "path": GROUP, "query": "groupname=office-north", "status": 500,
                              "times": 1}])
        job.staff([hire("a.new", D0), hire("c.off", D0), leaver("b.gone", D0 - DAY),
                   hire("u.nomap", D0, office="00000000-0000-0000-0000-000000000000")])
        proc = job.run(D0)
        assert proc.returncode == 2
        log = job.last_log()
        folder = sorted(job.dir.glob("logs/*/*"), key=lambda p: p.stat().st_mtime)[-1]
        report = json.loads((folder / "run.json").read_text(encoding="utf-8"))
        counts = report["counts"]
        assert report["exitStatus"] == 2
        assert counts["deactivated"] == log_count(log, "Количество отключенных сотрудников") == 1
        assert counts["reactivated"] == log_count(log, "Количество снова включённых сотрудников") == 1
        assert counts["errors"] == log_count(log, "Количество сотрудников c ошибками") == 2
        assert counts["pending"] == log_count(log, "Количество шагов, отложенных до следующего запуска") == 1
        assert counts["created"] == 1
        steps = {(s["login"], s["step"], s["outcome"]) for s in report["steps"]}
        assert {("a.new", "create", "done"), ("a.new", "office-groups", "failed"), ("c.off", "reactivate", "done"),
                ("b.gone", "deactivate", "done")} <= steps
        failed = next(s for s in report["steps"] if s["outcome"] == "failed")
        assert failed["httpStatus"] == 500 and "office-north" in failed["error"]

        samples = read_metrics(metrics.read_text(encoding="utf-8"))
        assert samples["staffsync_last_run_exit_status"] == 2
        assert samples["staffsync_last_run_errors"] == counts["errors"]
        assert samples["staffsync_pending_steps"] == counts["pending"]
        assert samples['staffsync_last_run_steps{step="deactivate",outcome="done"}'] == counts["deactivated"]
        assert samples['staffsync_last_run_steps{step="create",outcome="done"}'] == counts["created"]


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small tmpfs for the log folder needs root")
def test_a_full_file_system_stops_the_run_with_nothing_changed_after(tmp_path):
    hires = [hire(f"h{i:02}", D0) for i in range(60)]
    with Job(tmp_path) as job:
        job.staff(hires)
        with small_log_folder(job) as logs:
            proc = job.run(D0)
            text = "".join(p.read_text(encoding="utf-8", errors="replace")
                           for p in logs.glob("*/*/output.log"))
        assert proc.returncode == 4, proc.stderr
        assert b"output.log" in proc.stderr
        created = set(job.directory())
        assert 0 < len(created) < len(hires)
        # Only the step in flight when the write failed may be missing from the log.
        missing = [login for login in created if f"Создаём пользователя {login}\n" not in text]
        assert len(missing) <= 1, missing
        # The next run, with room again, finishes the work.
        assert job.run(D0).returncode == 0
        assert len(job.directory()) == len(hires)
