"""Several connections end to end: the real binary against the Jira sandbox
over a few days with failures injected, once with `--connections 4` (set in the
configuration file) and once with one connection. Both leave the same
directory, the same log text (stamps and the site's address masked), the same
run.json counts and exit statuses.
"""
import datetime
import json

from daily_job import D0, SALES, Job, hire, leaver

DAY = datetime.timedelta(days=1)
USER = "^/rest/api/2/user$"
GROUP = "^/rest/api/2/group/user$"


def staff():
    rows = []
    for i in range(14):
        rows.append(hire(f"h{i}", D0, office=SALES) if i % 5 == 3 else hire(f"h{i}", D0))
    rows += [hire(f"n{i}", D0 + DAY) for i in range(6)]
    rows += [leaver(f"l{i}", D0 - DAY) for i in range(4)]
    rows += [leaver("m0", D0)]
    return rows


# Faults that hit the same employees whatever order the requests come in.
FAULTS = {
    0: [{"method": "GET", "path": USER, "query": "username=h2&", "status": 500},
        {"method": "PUT", "path": USER, "query": "username=l1$", "status": 500},
        {"method": "POST", "path": GROUP, "query": "groupname=jira-sales", "status": 500}],
    1: [{"method": "GET", "path": USER, "query": "username=n4&", "status": 503, "headers": {"Retry-After": "40"}},
        {"method": "PUT", "path": USER, "query": "username=m0$", "status": 400,
         "body": {"errorMessages": ["refused"], "errors": {}}}],
    2: [],
}


def seed(job):
    for i in range(4):
        job.jira.seed_user(f"l{i}", f"l{i}@example.test", "Ф И")
    job.jira.seed_user("m0", "m0@example.test", "Ф И")
    job.jira.seed_user("h6", "h6@example.test", "Ф И", active=False)  # made active again
    job.jira.seed_user("h8", "h8@example.test", "Ф И")                # already there


def day_results(job, day):
    job.jira.clear_faults()
    job.jira.add_faults(FAULTS[day])
    proc = job.run(D0 + day * DAY)
    folder = sorted(job.dir.glob("logs/*/*"), key=lambda p: p.stat().st_mtime)[-1]
    report = json.loads((folder / "run.json").read_text(encoding="utf-8"))
    return {
        "exit": proc.returncode,
        "log": job.last_log().replace(job.jira.url, "SITE").replace(str(job.dir), "JOB"),
        "counts": report["counts"],
        "directory": job.directory(),
    }


def test_four_connections_run_as_one_over_days_with_failures(tmp_path):
    with Job(tmp_path / "one") as one, Job(tmp_path / "four") as four:
        config = four.dir / "staffsync.yaml"
        config.write_text(config.read_text(encoding="utf-8").replace("processUsers:\n",
                                                                     "processUsers:\n  connections: 4\n"),
                          encoding="utf-8")
        for job in (one, four):
            seed(job)
            job.staff(staff())
        for day in sorted(FAULTS):
            want = day_results(one, day)
            got = day_results(four, day)
            assert want["exit"] == (2 if FAULTS[day] else 0), (day, want["log"])
            assert got["exit"] == want["exit"], (day, got["log"])
            assert got["log"] == want["log"], day
            assert got["counts"] == want["counts"], day
            assert got["directory"] == want["directory"], day
        # Each worker keeps its one connection alive for the whole run (a
        # pass with fewer employees than workers has fewer workers).
        assert len(FAULTS) < four.jira.state()["connections"] <= 4 * len(FAULTS)
        assert one.jira.state()["connections"] == len(FAULTS)


def test_connections_out_of_range_is_a_configuration_error(tmp_path):
    with Job(tmp_path) as job:
        job.staff([hire("a", D0)])
        for value in ("0", "17"):
            proc = job.run(D0, "--connections", value)
            assert proc.returncode == 1
            assert f"--connections (connections) должно быть от 1 до 16, а не {value}" in proc.stderr.decode()
        assert job.jira.requests() == []
        assert not list(job.dir.glob("logs/*/*"))
