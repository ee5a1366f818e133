"""Each way a run ends, end to end: the exit status, state.json's last run and
last success, the log folder's run.json, the metrics file and `staffsync
status` all say the same. The real binary against the Jira sandbox, the date
moved by libfaketime.
"""
import datetime
import json
import os
import re
import signal
import subprocess
import time

import pytest

from daily_job import D0, Job, binary, hire, leaver, request_seen, small_log_folder, wait_for

DAY = datetime.timedelta(days=1)
USER = "^/rest/api/2/user$"
GROUP = "^/rest/api/2/group/user$"



def with_metrics(job):
    metrics = job.dir / "staffsync.prom"
    config = (job.dir / "staffsync.yaml").read_text(encoding="utf-8")
    (job.dir / "staffsync.yaml").write_text(
        config.replace("processUsers:\n", f"processUsers:\n  metricsFile: {metrics}\n"), encoding="utf-8")
    return metrics


def metrics_status(metrics):
    m = re.search(r"^staffsync_last_run_exit_status (\S+)$", metrics.read_text(encoding="utf-8"), re.M)
    assert m, metrics.read_text(encoding="utf-8")
    return int(float(m.group(1)))


def latest_run_json(job):
    folders = sorted(job.dir.glob("logs/*/*"), key=lambda p: p.stat().st_mtime)
    path = folders[-1] / "run.json"
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None


def state(job):
    return json.loads((job.dir / "state" / "state.json").read_text(encoding="utf-8"))


def status_text(job, day):
    proc = subprocess.run([str(binary()), "status", "-c", "staffsync.yaml"], cwd=job.dir, env=job.env(day),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return proc.stdout.decode()


def assert_agree(job, metrics, day, code, run_json_required=True):
    saved = state(job)
    assert saved["lastRun"]["exitStatus"] == code, saved["lastRun"]
    # The last success is this run exactly when it ended with 0.
    assert (saved["lastSuccess"] == saved["lastRun"]["finished"]) == (code == 0), saved
    report = latest_run_json(job)
    if run_json_required or report is not None:
        assert report["exitStatus"] == code and report["outcome"] == saved["lastRun"]["outcome"], report
    assert metrics_status(metrics) == code
    assert f"код выхода {code}, " in status_text(job, day)


def clean(job):
    job.staff([hire("a.new", D0), leaver("b.gone", D0 - DAY)])
    job.jira.seed_user("b.gone")
    return job.run(D0), D0


def refused(job):
    job.staff([hire("a.new", D0)])
    assert job.run(D0).returncode == 0, job.last_log()
    # Forty days later: more than --catch-up-days were missed.
    return job.run(D0 + 40 * DAY), D0 + 40 * DAY


def errors(job):
    job.staff([hire("a.new", D0)])
    job.jira.add_faults([{"method": "POST", "path": GROUP, "status": 500, "times": 1}])
    return job.run(D0), D0


def signal_at_the_last_step(job):
    job.staff([hire("a.new", D0), leaver("b.gone", D0 - DAY)])
    job.jira.seed_user("b.gone")
    # The last step: ending the leaver's sessions after the deactivation.
    job.jira.add_faults([{"method": "DELETE", "path": "^/rest/api/2/user/session/", "delay": 2, "action": "pass",
                          "times": 1}])
    proc = job.start(D0)
    assert wait_for(request_seen(job, "DELETE", "/rest/api/2/user/session/b.gone"))
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert "после последнего шага" in job.last_log()
    # The deactivation in flight went through.
    assert job.directory()["b.gone"][0] is False
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), D0


@pytest.mark.parametrize("drive,code", [(clean, 0), (refused, 1), (errors, 2), (signal_at_the_last_step, 4)],
                         ids=["clean", "refused", "errors", "signal-at-the-last-step"])
def test_every_ending_is_written_alike(tmp_path, drive, code):
    with Job(tmp_path) as job:
        metrics = with_metrics(job)
        proc, day = drive(job)
        assert proc.returncode == code, (proc.stderr, job.last_log())
        assert_agree(job, metrics, day, code)


def test_a_run_that_finds_the_lock_held_writes_nothing(tmp_path):
    with Job(tmp_path) as job:
        metrics = with_metrics(job)
        job.staff([hire("a.new", D0)])
        assert job.run(D0).returncode == 0
        before = (state(job)["lastRun"], metrics.read_bytes())
        job.staff([hire("a.new", D0), hire("c.next", D0 + DAY)])
        # The first run is held in its first group add, after its create.
        job.jira.add_faults([{"method": "POST", "path": GROUP, "delay": 5, "action": "pass", "times": 1}])
        first = job.start(D0 + DAY)
        assert wait_for(request_seen(job, "POST", "/rest/api/2/user"))
        second = job.run(D0 + DAY)
        assert second.returncode == 3, second.stderr
        # The run under way records its steps; the refused one wrote nothing.
        assert (state(job)["lastRun"], metrics.read_bytes()) == before
        first.communicate(timeout=60)
        assert first.returncode == 0
        assert_agree(job, metrics, D0 + DAY, 0)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small tmpfs for the log folder needs root")
def test_a_run_log_full_at_the_closing_lists_is_4_everywhere(tmp_path):
    # Many leavers of long ago: nothing to do in Jira, but a long closing list
    # that a 16 KiB log folder cannot hold.
    rows = [hire("w.old", datetime.date(2019, 1, 10))]
    rows += [leaver(f"l{i:04}.long-gone", datetime.date(2020, 1, 1)) for i in range(600)]
    with Job(tmp_path) as job:
        metrics = with_metrics(job)
        job.staff(rows)
        with small_log_folder(job) as logs:
            proc = job.run(D0)
            text = "".join(p.read_text(encoding="utf-8", errors="replace") for p in logs.glob("*/*/output.log"))
            assert proc.returncode == 4, proc.stderr
            assert "Количество сотрудников c ошибками - 0" in text, "the run got as far as its close"
            assert b"output.log" in proc.stderr
            assert job.jira.requests() == [] or all(r["method"] == "GET" for r in job.jira.requests())
            assert_agree(job, metrics, D0, 4, run_json_required=False)


def test_a_run_started_just_before_midnight_handles_that_day(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0), leaver("b.gone", D0 - DAY), hire("c.next", D0 + DAY)])
        job.jira.seed_user("b.gone")
        env = job.env(D0)
        # The clock moves ten minutes on every read: the run ends on the next day.
        env["FAKETIME"] = f"@{D0.isoformat()} 23:59:59 i600"
        proc = subprocess.run(job.command(), cwd=job.dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        assert proc.returncode == 0, (proc.stderr, job.last_log())
        accounts = job.directory()
        assert accounts["a.new"][0] is True and accounts["b.gone"][0] is False
        assert "c.next" not in accounts, "the next day's hire waits for its day"
        assert state(job)["lastCompletedDay"] == D0.isoformat()
        assert [p.name for p in job.dir.glob("logs/*")] == [D0.strftime("%d-%m-%Y")]


def test_a_create_that_went_through_for_a_withdrawn_offer_is_an_error_until_cleared(tmp_path):
    with Job(tmp_path) as job:
        metrics = with_metrics(job)
        job.staff([hire("a.new", D0), hire("w.old", datetime.date(2019, 1, 10))])
        job.jira.add_faults([{"method": "POST", "path": USER, "delay": 2, "action": "pass", "times": 1}])
        proc = job.start(D0)
        assert wait_for(request_seen(job, "POST", "/rest/api/2/user"))
        proc.kill()  # after the create reached Jira
        proc.communicate(timeout=10)
        time.sleep(2.5)  # the sandbox carries the delayed create out
        assert job.directory()["a.new"][0] is True

        # The offer is withdrawn: the row is gone the next day.
        job.staff([hire("w.old", datetime.date(2019, 1, 10))])
        for day in (D0 + DAY, D0 + 2 * DAY):
            again = job.run(day)
            assert again.returncode == 2, job.last_log()
            assert "a.new" in job.last_log().split("Список сотрудников с ошибками:\n")[1]
            assert_agree(job, metrics, day, 2)
        assert "у сотрудника нет строки «Работает»" in (job.dir / "logs").joinpath(
            (D0 + DAY).strftime("%d-%m-%Y")).glob("*/error.log").__next__().read_text(encoding="utf-8")

        cleared = subprocess.run([str(binary()), "status", "-c", "staffsync.yaml", "--clear=a.new"],
                                 cwd=job.dir, env=job.env(D0 + 2 * DAY), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
        assert "a.new" in cleared.stdout.decode(), cleared
        assert job.run(D0 + 3 * DAY).returncode == 0, job.last_log()
        assert_agree(job, metrics, D0 + 3 * DAY, 0)
