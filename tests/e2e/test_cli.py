"""The program as a user starts it: exit statuses, what goes to standard output
and standard error, and whether a run-log folder appears."""
import datetime
import os
import pathlib
import re
import resource
import signal
import subprocess

import pytest

import test_process_users as pu
from sandbox import Sandbox

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
FOLDER = re.compile(r"^\d{2}-\d{2}-\d{4}/\d{2}-\d{2}-\d{2}$")
NOTICE = "Отправка сообщений на почту ведётся через создание пользователей"
EXPECTED_COMMANDS = ('staffsync: error: expected one of "process-users",  "plan",  "send-email",  '
                     '"status",  "version"\n')


def log_folders(workdir):
    logs = workdir / "logs"
    if not logs.exists():
        return []
    return sorted(str(p.relative_to(logs)) for p in logs.glob("*/*"))


@pytest.mark.parametrize("args,usage", [
    (["--help"], "Usage: staffsync <command> [flags]\n"),
    (["-h"], "Usage: staffsync <command> [flags]\n"),
    (["-h", "--dry-run"], "Usage: staffsync <command> [flags]\n"),
    (["process-users", "-h"], "Usage: staffsync process-users [flags]\n"),
    (["--help", "send-email"], "Usage: staffsync send-email [flags]\n"),
    (["-c", "missing.yaml", "version", "-h"], "Usage: staffsync version [flags]\n"),
], ids=["--help", "-h", "-h with options", "process-users -h", "--help send-email",
        "help does not read the file"])
def test_help_goes_to_stdout_and_exits_0(run, workdir, args, usage):
    r = run(*args)
    assert r.returncode == 0
    assert r.stderr == b""
    out = r.stdout.decode()
    assert out.startswith(usage)
    assert "\nFlags:\n  -h, --help " in out
    assert log_folders(workdir) == [] and not (workdir / "logs").exists()


def test_top_level_help_layout(run):
    out = run("--help").stdout.decode()
    assert '  -f, --data-file="./data/users_bramblecove.csv"\n' in out
    assert '  -c, --config-file=""  ' in out
    assert "  -t, --token=STRING  " in out
    assert "      --departments-jira=KEY=VALUE;...\n" in out
    assert ("\nCommands:\n  process-users [flags]\n    Обработать по файлу пользователей, "
            in out)
    assert "\n\n  send-email [flags]\n    Отправить сообщения новичкам\n\n  status [flags]\n" in out
    assert "\n\n  version [flags]\n\nExit status:\n  0  " in out
    assert out.endswith('\nRun "staffsync <command> --help" for more information on a command.\n')


def test_command_help_shows_both_groups(run):
    out = run("process-users", "-h").stdout.decode()
    top, _, own = out.partition("\n\n      --default-groups=")
    assert "--departments-jira" in top and "--smtp-port" not in out
    assert own.startswith('"confluence-users"')
    assert "--disable-all" in own and "--create-all" in own


def test_help_width_from_columns(run):
    narrow = run("--help", extra_env={"COLUMNS": "40"}).stdout.decode()
    wide = run("--help", extra_env={"COLUMNS": "200"}).stdout.decode()
    assert narrow != wide
    for line in narrow.splitlines():
        if " " in line.strip() and not line.startswith(("Run ", "  -", "      --")):
            assert len(line) <= 40, line


def test_program_name_is_how_it_was_started(staffsync_bin, workdir):
    link = workdir / "ss"
    os.symlink(staffsync_bin, link)
    env = dict(os.environ, COLUMNS="80")
    r = subprocess.run([str(link), "--help"], cwd=workdir, capture_output=True, env=env)
    out = r.stdout.decode()
    assert out.startswith("Usage: ss <command> [flags]\n")
    assert 'Run "ss <command> --help"' in out
    r = subprocess.run([str(link), "-x"], cwd=workdir, capture_output=True, env=env)
    assert r.stderr.decode().startswith("ss: error: unknown flag -x")


@pytest.mark.parametrize("args,stderr", [
    ([], EXPECTED_COMMANDS),
    (["-p"], 'staffsync: error: unknown flag -p, did you mean one of "-h", "-c", "-f", "-j", '
             '"-t"?\n'),
    (["--default-groups=x", "process-users"], "staffsync: error: unknown flag --default-groups\n"),
    (["--dry-run", "false"], "staffsync: error: unexpected argument false\n"),
    (["send-email", "--subject", "-x"],
     'staffsync: error: --subject: expected string value but got "-x" (short flag); perhaps try '
     '--subject="-x"?\n'),
    (["send-email", "--smtp-port=25.0"],
     'staffsync: error: --smtp-port: expected a valid 64 bit int but got "25.0"\n'),
    (["process-users", "send-email"], "staffsync: error: unexpected argument send-email\n"),
    (["proces"], 'staffsync: error: unexpected argument proces, did you mean "process-users"?\n'),
    (["--help", "--bogus"], "staffsync: error: unknown flag --bogus\n"),
    (["--dry-run=On", "version"],
     'staffsync: error: --dry-run: bool value must be true, 1, yes, false, 0 or no but got '
     '"on"\n'),
    (["--token"], 'staffsync: error: --token: expected string value but got "EOL" (<EOL>)\n'),
    (["--departments-jira=a=b;c", "version"],
     'staffsync: error: --departments-jira: expected "<key>=<value>" but got "c"\n'),
], ids=["no arguments", "-p", "command option too early", "flag takes no word", "value like option",
        "decimal port", "two commands", "misspelt command", "bad flag beats help", "truth word",
        "missing text", "map entry"])
def test_usage_errors(run, workdir, args, stderr):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == stderr
    assert not (workdir / "logs").exists()


def test_configuration_file_errors_are_usage_errors(run, workdir):
    (workdir / "bad.yaml").write_text("a: [\n")
    (workdir / "port.yaml").write_text("sendEmail:\n  smtpPort: many\n")
    for name, prefix in [("missing.yaml", "staffsync: error: open "),
                         ("bad.yaml", "staffsync: error: yaml: "),
                         ("port.yaml", "staffsync: error: --smtp-port: ")]:
        r = run("-c", name, "version")
        assert r.returncode == 1, name
        assert r.stdout == b"", name
        assert r.stderr.decode().startswith(prefix), (name, r.stderr)
    assert not (workdir / "logs").exists()


def test_configuration_file_fills_unset_options(run, workdir):
    # An unparsable site address from the file reaches the client; the
    # command line's address wins over it.
    (workdir / "c.yaml").write_text('host: "http://[::1"\n')
    r = run("-c", "c.yaml", "-j", "http://127.0.0.1:9", "version")
    assert r.returncode == 0 and r.stdout == b""
    assert "Версия программы: " + project_version() in r.stderr.decode()
    r = run("-c", "c.yaml", "version")
    assert r.returncode == 0
    assert "Ошибка инициализации клиента Jira: " in r.stdout.decode()


def project_version():
    """The version that the build configuration gives the project."""
    source = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
    text = (source / "CMakeLists.txt").read_text()
    return re.search(r"^project\(staffsync VERSION (\S+)", text, re.M).group(1)


def test_version_line_on_stderr(run, workdir):
    r = run("version")
    assert r.returncode == 0
    assert r.stdout == b""
    want = STAMP + " Версия программы: " + re.escape(project_version()) + "\n"
    assert re.fullmatch(want, r.stderr.decode()), r.stderr
    assert not (workdir / "logs").exists()


def test_version_with_unparsable_host_logs_jira_error(run, workdir):
    r = run("-j", "http://[::1", "version")
    assert r.returncode == 0
    assert r.stderr == b""
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("Ошибка инициализации клиента Jira: ")
    [folder] = log_folders(workdir)
    error_log = (workdir / "logs" / folder / "error.log").read_text()
    assert re.fullmatch(r"\[JIRA\]\[Ошибка\]" + STAMP + " " + re.escape(lines[0]) + "\n",
                        error_log), error_log


def staffsync_with(staffsync_bin, workdir, *args, umask=None, file_size=None):
    """Runs the binary as `run` does, with the file-creation mask and the
    file-size limit (RLIMIT_FSIZE; the signal that comes with it is ignored,
    which exec keeps, so that a write past the limit fails with EFBIG as a
    write to a full disk fails with ENOSPC) set in the child."""
    def prepare():
        if umask is not None:
            os.umask(umask)
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (file_size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    env = dict(os.environ, LANG="C.UTF-8", COLUMNS="80")
    return subprocess.run([str(staffsync_bin), *map(str, args)], cwd=workdir, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          preexec_fn=prepare, restore_signals=False)


def test_send_email_logs_its_notice(staffsync_bin, workdir):
    # The widest umask: the log folder and files are private all the same.
    r = staffsync_with(staffsync_bin, workdir, "send-email", umask=0)
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout.decode() == NOTICE + "\n" + NOTICE + "\n"
    [folder] = log_folders(workdir)
    assert FOLDER.match(folder), folder
    line = re.compile(r"\[Отправка почты\]\[Ошибка\]" + STAMP + " " + NOTICE + "\n")
    for name in ("output.log", "error.log"):
        path = workdir / "logs" / folder / name
        assert line.fullmatch(path.read_text()), name
        assert path.stat().st_mode & 0o777 == 0o640, name
    for made in ("logs", "logs/" + folder.split("/")[0], "logs/" + folder):
        assert (workdir / made).stat().st_mode & 0o777 == 0o750, made


def test_logs_being_a_file_ends_with_status_1(run, workdir):
    (workdir / "logs").write_text("in the way")
    r = run("send-email")
    assert r.returncode == 1
    out = r.stdout.decode()
    assert out.startswith("Не удалось создать папку логов ./logs/"), out
    assert NOTICE not in out
    assert re.match(STAMP + r" open \./logs/\S+/output\.log: ", r.stderr.decode()), r.stderr


def log_names_from_now(seconds):
    """The run folders ("DD-MM-YYYY/HH-MM-SS") of runs started within the next
    `seconds` seconds."""
    now = datetime.datetime.now()
    return [(now + datetime.timedelta(seconds=s)).strftime("%d-%m-%Y/%H-%M-%S")
            for s in range(seconds)]


@pytest.fixture
def hire_day(workdir):
    """A Jira sandbox and a configuration for a run that would create one account."""
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira:
        pu.write_staff(workdir / "staff.csv", [pu.ORLOVA])
        pu.write_config(workdir / "staffsync.yaml", jira.url)
        (workdir / "staffsync.yaml").chmod(0o600)  # no warning about it: the run's first line is its own
        yield jira


# Another local user may plant a symbolic link where the run's log folder or
# log file goes: the run writes nothing through it, says so in one line on
# standard error, and ends with status 1 before any request to Jira.
@pytest.mark.parametrize("where", ["logs", "date folder", "output.log"])
def test_symbolic_link_in_place_of_the_log_is_refused(staffsync_bin, workdir, hire_day, where):
    elsewhere = workdir.parent / "elsewhere"
    elsewhere.mkdir()
    if where == "logs":
        (workdir / "logs").symlink_to(elsewhere, target_is_directory=True)
    elif where == "date folder":
        (workdir / "logs").mkdir()
        for day in {name.split("/")[0] for name in log_names_from_now(60)}:
            (workdir / "logs" / day).symlink_to(elsewhere, target_is_directory=True)
    else:
        for name in log_names_from_now(60):
            (workdir / "logs" / name).mkdir(parents=True)
            (workdir / "logs" / name / "output.log").symlink_to(elsewhere / "planted")
    r = staffsync_with(staffsync_bin, workdir, "process-users", "-c", "staffsync.yaml")
    assert r.returncode == 1, r
    assert list(elsewhere.iterdir()) == [], "nothing written through the link"
    assert hire_day.requests() == [], "no request to Jira"
    err = r.stderr.decode()
    assert re.fullmatch(STAMP + r" open \./logs/\S+/output\.log: .*is a symbolic link[^\n]*\n", err), err
    assert pu.ORLOVA.login not in r.stdout.decode()


# A log that cannot be written from the first line on (here the file-size
# limit; a full disk fails the same way) stops the run before any change:
# status 1, the reason on standard error.
def test_log_that_cannot_be_written_stops_the_run(staffsync_bin, workdir, hire_day):
    r = staffsync_with(staffsync_bin, workdir, "process-users", "-c", "staffsync.yaml",
                       file_size=0)
    assert r.returncode == 1, r
    assert hire_day.requests() == [], "no request to Jira"
    err = r.stderr.decode()
    # The first line may be an error (the state folder's lock file cannot be
    # written under the same limit either); it goes to error.log first.
    assert re.fullmatch(STAMP + r" write \./logs/\S+/(output|error)\.log: file too large\n", err), err
    [folder] = log_folders(workdir)
    for name in ("output.log", "error.log"):
        path = workdir / "logs" / folder / name
        assert not path.exists() or path.read_bytes() == b"", name


STAFF_HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"
OFFICE = "7c1e0f52-3a9b-4d2e-9f61-0b8d2c4a5e11"


def dry_run_with_stdout(staffsync_bin, workdir, stdout, shell_pipe=None):
    """A dry run over a small staff file (two hires today, one leaver
    yesterday, one error row) with standard output as given; the exit status."""
    today = datetime.date.today()
    yesterday = today - datetime.timedelta(days=1)
    rows = [STAFF_HEADER,
            f"Орлова;Мария;m.orlova;m.orlova@example.test;{OFFICE};Работает;{today};",
            f"Ким;Денис;d.kim;d.kim@example.test;{OFFICE};Работает;{today};",
            f"Соколов;Игорь;i.sokolov;i.sokolov@example.test;{OFFICE};Не работает;2020-01-01;{yesterday}",
            "Без;Офиса;n.office;n@example.test;;Работает;2020-01-01;"]
    (workdir / "staff.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    args = [str(staffsync_bin), "process-users", "--dry-run", "-f", "staff.csv", "-t", "tok",
            "--departments-jira", f"{OFFICE}=jira-developers"]
    env = dict(os.environ, LANG="C.UTF-8")
    if shell_pipe:
        args = ["bash", "-c", 'set -o pipefail; "$@" | ' + shell_pipe, "bash", *args]
    r = subprocess.run(args, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=60)
    assert r.stderr == b"", r.stderr
    return r.returncode


def masked_logs(workdir):
    [folder] = log_folders(workdir)
    stamp = re.compile(STAMP)
    logs = {}
    for name in ("output.log", "error.log"):
        path = workdir / "logs" / folder / name
        logs[name] = stamp.sub("<stamp>", path.read_text()) if path.exists() else None
    return logs


# A reader that goes away early must not end the run: the run finishes with
# the status of a run with a live reader (2: the day's file has an unmapped
# office) and its log files hold every line that such a run writes.
@pytest.mark.parametrize("reader", ["closed before the run", "head -c 1"])
def test_closed_standard_output_does_not_stop_the_run(staffsync_bin, tmp_path, reader):
    reference = tmp_path / "reference"
    reference.mkdir()
    assert dry_run_with_stdout(staffsync_bin, reference, subprocess.DEVNULL) == 2
    want = masked_logs(reference)
    assert want["output.log"].count("\n") > 10, want

    closed = tmp_path / "closed"
    closed.mkdir()
    if reader == "head -c 1":
        status = dry_run_with_stdout(staffsync_bin, closed, subprocess.DEVNULL,
                                     shell_pipe="head -c 1 >/dev/null")
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            status = dry_run_with_stdout(staffsync_bin, closed, write_end)
        finally:
            os.close(write_end)
    assert status == 2, "killed by the closed pipe" if status < 0 else status
    assert masked_logs(closed) == want
