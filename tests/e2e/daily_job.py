"""A daily job over several days, for the end-to-end tests: the Jira sandbox,
a staff file with fixed dates, and runs of the real binary with the date moved
by Debian's libfaketime (never by a switch in the program).

    with Job(tmp_path) as job:
        job.staff([hire("a.new", D0), leaver("b.gone", D0 - 1)])
        job.jira.seed_user("b.gone")
        proc = job.run(D0)            # process-users -c staffsync.yaml on D0
"""
import contextlib
import datetime
import os
import pathlib
import re
import subprocess
import time

from sandbox import Sandbox, directory

SOURCE_DIR = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
TOKEN = "daily-job-token"
OFFICE = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"
OFFICE_GROUPS = ["jira-developers", "office-north"]
SALES = "b43f8e2a-61c7-4f05-8a9d-2e7c5b1d9f03"
SALES_GROUP = "jira-sales"
DEFAULT_GROUP = "jira-software-users"
GROUPS = OFFICE_GROUPS + [SALES_GROUP, DEFAULT_GROUP]
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"
D0 = datetime.date(2025, 6, 2)


def binary():
    return pathlib.Path(os.environ.get("STAFFSYNC_BIN", SOURCE_DIR / "build" / "staffsync"))


def preload():
    """LD_PRELOAD for libfaketime; under ASan, libasan must come first."""
    libs = [FAKETIME_LIB]
    ldd = subprocess.run(["ldd", str(binary())], capture_output=True, text=True).stdout
    asan = re.search(r"(\S*libasan\S*) => (\S+)", ldd)
    if asan:
        libs.insert(0, asan.group(2))
    return ":".join(libs)


class Row:
    def __init__(self, login, status, hired, dismissed="", office=OFFICE):
        self.login, self.status, self.hired, self.dismissed, self.office = (
            login, status, hired, dismissed, office)

    def line(self):
        return ";".join(["Ф", "И", self.login, f"{self.login}@example.test", self.office, self.status,
                         str(self.hired or ""), str(self.dismissed or "")])


def hire(login, day, office=OFFICE):
    return Row(login, "Работает", day, office=office)


def leaver(login, last_day, hired=datetime.date(2019, 1, 10)):
    return Row(login, "Не работает", hired, last_day)


class Job:
    def __init__(self, root, mail_port=None, extra_config=""):
        self.dir = pathlib.Path(root) / "job"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.mail_port = mail_port
        self.extra_config = extra_config
        self.jira = None
        self.minute = 0

    def __enter__(self):
        self.jira = Sandbox(token=TOKEN, groups=GROUPS).start()
        self.write_config()
        return self

    def __exit__(self, *exc):
        self.jira.stop()

    def write_config(self):
        text = (f'host: "{self.jira.url}"\ntoken: "{TOKEN}"\ndataFile: ./staff.csv\n'
                f'departmentsJira:\n  "{OFFICE}": "{",".join(OFFICE_GROUPS)}"\n  "{SALES}": "{SALES_GROUP}"\n'
                f"processUsers:\n  defaultGroups: {DEFAULT_GROUP}\n")
        if self.mail_port:
            text += ("sendEmail:\n  sendEmailToNew: true\n"
                     f'  emailFile: "{SOURCE_DIR}/data/email/draft.htm"\n'
                     f'  imagesFolder: "{SOURCE_DIR}/data/email/images"\n'
                     "  from: hr@example.test\n  smtpHost: 127.0.0.1\n"
                     f"  smtpPort: {self.mail_port}\n")
        config = self.dir / "staffsync.yaml"
        config.write_text(text + self.extra_config, encoding="utf-8")
        # It holds the token: readable by others it is an error line (exit 2).
        config.chmod(0o600)

    def staff(self, rows):
        (self.dir / "staff.csv").write_text("\n".join([HEADER] + [r.line() for r in rows]) + "\n",
                                            encoding="utf-8")

    def env(self, day):
        # Each run of the job starts a minute after the last one, so that
        # every run has a log folder of its own.
        self.minute += 1
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(LANG="C.UTF-8", LD_PRELOAD=preload(), FAKETIME_DONT_FAKE_MONOTONIC="1",
                   FAKETIME=f"@{day.isoformat()} {9 + self.minute // 60:02}:{self.minute % 60:02}:00")
        return env

    def command(self, *args):
        return [str(binary()), "process-users", "-c", "staffsync.yaml", *map(str, args)]

    def run(self, day, *args, timeout=120):
        return subprocess.run(self.command(*args), cwd=self.dir, env=self.env(day),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def start(self, day, *args):
        return subprocess.Popen(self.command(*args), cwd=self.dir, env=self.env(day),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def last_log(self):
        """output.log of the latest run, its stamps masked."""
        folders = sorted(self.dir.glob("logs/*/*"), key=lambda p: p.stat().st_mtime)
        text = (folders[-1] / "output.log").read_text(encoding="utf-8")
        return re.sub(r"^(\[[^\]\n]*\]\[(?:Инфо|Ошибка)\])\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", r"\1 ", text,
                      flags=re.M)

    def directory(self):
        """{login: (active, sorted groups)} of the sandbox."""
        return directory(self.jira)

    def writes(self):
        return [(r["method"], r["target"], r["body"]) for r in self.jira.requests()
                if r["method"] in ("POST", "PUT")]


# The groups of a hire of OFFICE: the office's and the default group.
ALL_GROUPS = sorted(OFFICE_GROUPS + [DEFAULT_GROUP])


def expected_directory(rows, last_day, seeded=()):
    """The directory HR's file asks for once the runs up to `last_day` are
    done: hires up to that day in every group, leavers up to the day before
    inactive; `seeded` accounts that are not otherwise changed stay active."""
    out = {login: (True, []) for login in seeded}
    for r in rows:
        if r.status == "Работает" and r.hired <= last_day:
            out[r.login] = (True, ALL_GROUPS)
        elif r.status == "Не работает" and r.login in out and r.dismissed < last_day:
            out[r.login] = (False, out[r.login][1])
    return out


def wait_for(predicate, timeout=20):
    """Polls `predicate` until it holds (True) or `timeout` seconds pass (False)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def request_seen(job, method, path_part):
    """A predicate: the sandbox has received `method` on a target holding `path_part`."""
    return lambda: any(r["method"] == method and path_part in r["target"] for r in job.jira.requests())


@contextlib.contextmanager
def small_log_folder(job):
    """The job's `logs` folder on a 16 KiB tmpfs (root only), made 0750 as a
    log folder must be, unmounted on the way out; yields its path."""
    logs = job.dir / "logs"
    logs.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0750", "tmpfs", str(logs)], check=True)
    try:
        yield logs
    finally:
        subprocess.run(["umount", str(logs)], check=True)
