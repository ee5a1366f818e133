"""The YAML configuration file seen from outside: where it is found, what it
supplies, what the command line overrides, and how its faults end the run.

Resolved settings show in a dry run's log lines ("Парсим файл <DataFile> ...
<DefaultGroups>", "Чтение файла <DataFile>", the error list of unmapped
offices) and in the failures that end the parse.
"""
import os
import socket

import pytest

PARSING = "Парсим файл {} и создаём пользователей с дополнительной общей группой {}"
READING = "Чтение файла {}"
CLIENT_FAILED = "Ошибка инициализации клиента Jira: "
# A run that went through: 0, or 2 when its error list is not empty (the
# offices these tests leave unmapped, or steps Jira refused).
WENT_THROUGH = (0, 2)
HEADER = "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def out(result):
    return result.stdout.decode("utf-8")


def err(result):
    return result.stderr.decode("utf-8")


def closed_port():
    """A loopback port that nothing listens on: a connection is refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def staff(workdir):
    """Two working employees hired long ago, in offices g1 and g2."""
    return write(workdir / "staff.csv", "\n".join([
        HEADER,
        "Иванов;Иван;i.ivanov;i@example.com;g1;Работает;2000-01-01;",
        "Петров;Пётр;p.petrov;p@example.com;g2;Работает;2000-01-01;",
    ]) + "\n")


def test_file_values_reach_the_run(run, workdir, staff):
    write(workdir / "c.yaml", f"""
dataFile: {staff}
token: "secret"
processUsers:
  defaultGroups: from-file
""")
    r = run("process-users", "--dry-run", "-c", "c.yaml")
    assert r.returncode in WENT_THROUGH, err(r)
    assert PARSING.format(staff, "from-file") in out(r)
    assert READING.format(staff) in out(r)


def test_command_line_beats_the_file(run, workdir, staff):
    other = write(workdir / "other.csv", HEADER + "\nСидоров;Олег;o.sidorov;o@example.com;g1;Работает;2000-01-01;\n")
    write(workdir / "c.yaml", f"""
dataFile: {staff}
token: "secret"
host: "::not a url"
processUsers:
  defaultGroups: from-file
""")
    cases = [
        ("host from the file is used", [], None),
        ("-j wins over host", ["-j", f"http://127.0.0.1:{closed_port()}"],
         PARSING.format(staff, "from-file")),
        ("-f and --default-groups win", ["-j", "http://127.0.0.1:1", "-f", str(other),
                                         "--default-groups=from-cli"],
         PARSING.format(other, "from-cli")),
    ]
    for label, args, parsing in cases:
        r = run("process-users", "--dry-run", "-c", "c.yaml", *args)
        # A site address that does not parse is a configuration error.
        assert r.returncode in ((1,) if parsing is None else WENT_THROUGH), (label, err(r))
        if parsing is None:
            assert CLIENT_FAILED in out(r), label
            assert "Парсим файл" not in out(r), label
        else:
            assert CLIENT_FAILED not in out(r), label
            assert parsing in out(r), label


def test_departments_on_the_command_line_replace_the_files_mapping(run, workdir, staff):
    write(workdir / "c.yaml", f"""
dataFile: {staff}
token: "secret"
departmentsJira:
  g1: file-group-1
  g2: file-group-2
""")
    errors = "Список сотрудников с ошибками:\n"
    cases = [
        ("the file's mapping maps both offices", [], errors + "[]"),
        ("the command line's mapping alone applies", ["--departments-jira", "g1=cli-group"],
         errors + "[{g2 Петров Пётр Пётр p.petrov p@example.com false}]"),
    ]
    for label, args, expected in cases:
        r = run("process-users", "--dry-run", "-c", "c.yaml", *args)
        assert r.returncode in WENT_THROUGH, (label, err(r))
        assert expected in out(r), (label, out(r))


def test_dry_run_from_the_file(run, workdir, staff):
    port = closed_port()
    cases = [
        ("yes is true: nothing asked of Jira", "yes", WENT_THROUGH, "Количество сотрудников c ошибками - 0"),
        ("false: Jira is asked, cannot be reached, and the run is refused", "false", (1,),
         "не подтвердил, что это Jira: the site cannot be reached"),
    ]
    for label, value, codes, count in cases:
        write(workdir / "c.yaml", f"""
dryRun: {value}
host: "http://127.0.0.1:{port}"
token: "secret"
dataFile: {staff}
departmentsJira: {{g1: a, g2: b}}
""")
        r = run("process-users", "--create-all", "-c", "c.yaml")
        assert r.returncode in codes, (label, err(r))
        assert count in out(r), (label, out(r))


def test_where_the_file_is_found(run, workdir, tmp_path, staff):
    home = tmp_path / "home"
    write(home / "conf" / "c.yaml", "processUsers: {defaultGroups: from-home}\n")
    write(workdir / "sub" / "c.yaml", "processUsers: {defaultGroups: from-workdir}\n")
    base = ["process-users", "--dry-run", "-t", "secret", "-f", str(staff)]
    cases = [
        ("home directory", "~/conf/../conf/c.yaml", "from-home"),
        ("relative to the working directory", "sub/./c.yaml", "from-workdir"),
        ("absolute", str(home / "conf" / "c.yaml"), "from-home"),
    ]
    for label, path, groups in cases:
        r = run(*base, "-c", path, extra_env={"HOME": str(home)})
        assert r.returncode in WENT_THROUGH, (label, err(r))
        assert PARSING.format(staff, groups) in out(r), label


def test_files_that_cannot_be_read(run, workdir, tmp_path):
    write(workdir / "list.yaml", "- host\n- token\n")
    write(workdir / "broken.yaml", "host: [unclosed\n")
    # Each alias 990 levels deeper than the one it names: 400 KB whose tree
    # would be 200,000 levels deep.
    write(workdir / "aliases.yaml", "".join(
        f"k{i}: &a{i} " + "[" * 990 + (f"*a{i - 1}" if i else "x") + "]" * 990 + "\n" for i in range(200)))
    (workdir / "folder").mkdir()
    cases = [
        ("missing file, named by its expanded path", "./nope/../missing.yaml",
         f"staffsync: error: open {workdir}/missing.yaml: no such file or directory\n"),
        ("a directory", "folder", f"staffsync: error: yaml: read {workdir}/folder: is a directory\n"),
        ("root is a list", "list.yaml",
         "staffsync: error: yaml: line 1, column 1: expected a mapping at the root but got a YAML sequence\n"),
        ("syntax error", "broken.yaml", "staffsync: error: yaml: line "),
        ("aliases nested in each other", "aliases.yaml",
         "staffsync: error: yaml: line 2, column 1000: the alias *a0 nests collections deeper than 1000 levels\n"),
    ]
    for label, path, message in cases:
        r = run("process-users", "-c", path)
        assert r.returncode == 1, label
        assert r.stdout == b"", label
        if message.endswith("\n"):
            assert err(r) == message, label
        else:
            assert err(r).startswith(message), (label, err(r))
        assert not (workdir / "logs").exists(), label


def test_values_that_do_not_convert(run, workdir):
    cases = [
        ("token as a plain number", "process-users", "token: 12345\n",
         "staffsync: error: --token: expected a string but got a YAML integer\n"),
        ("on is no truth word", "process-users", "dryRun: on\n",
         "staffsync: error: --dry-run: bool value must be true, 1, yes, false, 0 or no but got \"on\"\n"),
        ("welcome-mail settings are read in a process-users run", "process-users",
         "sendEmail: {smtpPort: many}\n",
         "staffsync: error: --smtp-port: expected a valid 64 bit int but got \"many\"\n"),
        ("a list for the office mapping", "process-users", "departmentsJira: [g1]\n",
         "staffsync: error: --departments-jira: expected a mapping of strings or a string but got a YAML sequence\n"),
    ]
    for label, command, text, message in cases:
        write(workdir / "c.yaml", text)
        r = run(command, "-c", "c.yaml")
        assert r.returncode == 1, label
        assert err(r) == message, label


def test_values_that_are_accepted(run, workdir, staff):
    cases = [
        ("quoted digits as token", "token: \"12345\"\n"),
        ("port as a float", "sendEmail: {smtpPort: 587.0}\n"),
        ("port as a quoted number", "sendEmail: {smtpPort: \"587\"}\n"),
        ("unknown and kebab-case keys are ignored", "data-file: 5\nprocessUsers.createAll: 7\ncolour: blue\n"),
        ("only the first document is read", "token: \"t\"\n---\ntoken: 12345\n...\n]]\n"),
        ("empty file", ""),
        ("comments only", "# nothing\n"),
        ("empty mapping", "{}\n"),
    ]
    for label, text in cases:
        write(workdir / "c.yaml", text)
        # No token anywhere: the file's existence opens the run's gate.
        r = run("process-users", "--dry-run", "-f", str(staff), "-c", "c.yaml")
        assert r.returncode in WENT_THROUGH, (label, err(r))
        assert PARSING.format(staff, "confluence-users") in out(r), label


def test_sections_of_other_commands_are_not_consulted(run, workdir):
    # A value that would fail if it were looked at.
    write(workdir / "c.yaml", "processUsers: {defaultGroups: 5}\n")
    r = run("send-email", "-c", "c.yaml")
    assert r.returncode == 0, err(r)


def test_broken_files_never_run_with_a_guessed_value(run, workdir, staff):
    cases = [
        ("a quoted value left open", f'dataFile: "{staff}\ntoken: "t"\n',
         "staffsync: error: yaml: line 1, column 11: "),
        ("last line without its colon", f'token: "t"\ndataFile {staff}\n', "staffsync: error: yaml: line 2, "),
        ("a document marker inside a quoted value", f'dataFile: "{staff}\n---\nx"\ntoken: "t"\n',
         "staffsync: error: yaml: line 2, column 1: invalid document-start marker"),
    ]
    for label, text, message in cases:
        write(workdir / "c.yaml", text)
        r = run("process-users", "--dry-run", "-c", "c.yaml")
        assert r.returncode == 1, label
        assert r.stdout == b"", label
        # One line: the reader's own diagnostics are not printed besides it.
        assert err(r).startswith(message) and err(r).count("\n") == 1, (label, err(r))
        assert not (workdir / "logs").exists(), label


def test_tabs_on_blank_and_comment_lines_are_accepted(run, workdir, staff):
    write(workdir / "c.yaml", f'token: "t"\n\t\n\t# the staff list\ndataFile: {staff}\n'
                               "processUsers:\n  defaultGroups: g\n")
    r = run("process-users", "--dry-run", "-c", "c.yaml")
    assert r.returncode in WENT_THROUGH, err(r)
    assert PARSING.format(staff, "g") in out(r)
