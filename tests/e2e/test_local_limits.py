"""What the machine the run lives on can do to it: a file-size limit, folders
that other users could write to, and core dumps that would hold the token."""
import os
import pathlib
import subprocess
import time

import pytest

import test_process_users as pu
from sandbox import Sandbox


@pytest.fixture
def jira():
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as s:
        yield s


def hires(n):
    return [pu.Person("Новиков", f"Сотрудник{i}", f"n.hire{i}", pu.OFFICE_DEV, pu.WORKS, pu.TODAY)
            for i in range(n)]


def test_a_file_size_limit_stops_the_run_with_its_summary(staffsync_bin, workdir, jira):
    # 4 KiB fill output.log a few hires in: the write that crosses the limit
    # fails (EFBIG) instead of SIGXFSZ killing the process.
    pu.write_staff(workdir / "staff.csv", hires(40))
    pu.write_config(workdir / "staffsync.yaml", jira.url)
    proc = subprocess.run(
        ["bash", "-c", 'ulimit -f 4; exec "$0" process-users -c staffsync.yaml', str(staffsync_bin)],
        cwd=workdir, capture_output=True, timeout=120, env=dict(os.environ, LANG="C.UTF-8"))
    assert proc.returncode == 4, (proc.returncode, proc.stderr.decode())
    stderr = proc.stderr.decode()
    assert "/output.log: file too large" in stderr, stderr
    created = [u for u in jira.state()["users"] if u.startswith("n.hire")]
    assert 0 < len(created) < 40, "stopped before its next change, after some"


@pytest.mark.parametrize("folder, fix", [
    ("logs", "chmod o-w logs"),
    ("state", "chmod o-w state"),
])
def test_a_folder_open_to_others_is_refused_before_any_change(run, workdir, jira, folder, fix):
    pu.write_staff(workdir / "staff.csv", [pu.ORLOVA])
    pu.write_config(workdir / "staffsync.yaml", jira.url)
    (workdir / folder).mkdir()
    (workdir / folder).chmod(0o777)
    proc = run("process-users", "-c", "staffsync.yaml")
    assert proc.returncode == 1, proc.stderr.decode()
    shown = proc.stdout.decode() + proc.stderr.decode()
    assert (f"папка {folder} открыта на запись всем пользователям (права 0777): другой пользователь может "
            f"подменить её файлы, staffsync её не использует; исправьте: {fix}") in shown
    assert jira.requests() == []
    assert (workdir / folder).stat().st_mode & 0o777 == 0o777, "left as it is"


def test_no_core_dump_whatever_the_limit(staffsync_bin, workdir, jira):
    # The staff file is a FIFO: the run waits for it, and its limits can be
    # read meanwhile.
    pu.write_config(workdir / "staffsync.yaml", jira.url)
    fifo = workdir / "staff.csv"
    os.mkfifo(fifo)
    proc = subprocess.Popen(
        ["bash", "-c", 'ulimit -c unlimited; exec "$0" process-users -c staffsync.yaml', str(staffsync_bin)],
        cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, LANG="C.UTF-8"))
    try:
        # The first log line comes after the limits are set, before the read.
        deadline = time.monotonic() + 30
        while not list(workdir.glob("logs/*/*/output.log")) and time.monotonic() < deadline:
            time.sleep(0.05)
        limits = (pathlib.Path("/proc") / str(proc.pid) / "limits").read_text(encoding="utf-8")
        line = next(row for row in limits.splitlines() if row.startswith("Max core file size"))
        assert line.split()[4:6] == ["0", "0"], line
    finally:
        with open(fifo, "w", encoding="utf-8") as w:
            w.write(";".join(pu.HEADER) + "\n" + ";".join(pu.ZAITSEVA.row()) + "\n")
        proc.wait(timeout=60)

