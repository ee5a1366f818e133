"""Installation artefacts: the Debian package, the systemd units, the man page,
the example configuration and the bash completion.

The package is built once per session from the build folder of the binary
under test (cpack writes into a temporary folder). Tests skip when a tool
they need (cpack, dpkg-deb, systemd-analyze, groff, man, bash) is missing.
"""
import datetime
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, _find_binary

BUILD_DIR = _find_binary().parent
PACKAGING = SOURCE_DIR / "packaging"
GENERATED = BUILD_DIR / "generated" / "install"

COMMANDS = ("process-users", "plan", "send-email", "status", "version")


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")


def shipped(name, fallback):
    """The build's copy of a shipped text (with its defaults), else the source."""
    path = GENERATED / name
    return path if path.exists() else fallback


def cache_value(name):
    cache = BUILD_DIR / "CMakeCache.txt"
    for line in cache.read_text(encoding="utf-8").splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def help_text(staffsync_bin, *args):
    result = subprocess.run([str(staffsync_bin), *args, "--help"], capture_output=True,
                            env={**os.environ, "COLUMNS": "400", "LANG": "C.UTF-8"},
                            timeout=30, check=True)
    return result.stdout.decode()


def long_options(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


@pytest.fixture(scope="session")
def options(staffsync_bin):
    """Long options per place, read from the program's own help."""
    top = long_options(help_text(staffsync_bin))
    per_command = {c: long_options(help_text(staffsync_bin, c)) - top for c in COMMANDS}
    assert {"--help", "--config-file", "--host"} <= top, "top-level help lists no options"
    return top, per_command


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps")
    config = BUILD_DIR / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip(f"no CPack configuration in {BUILD_DIR}")
    out = tmp_path_factory.mktemp("deb")
    result = subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(out)],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob("staffsync_*.deb"))
    assert len(debs) == 1, result.stdout
    return debs[0]


def deb_contents(deb):
    """path -> (mode string, owner/group) from dpkg-deb --contents."""
    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True,
                             text=True, check=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0].removeprefix(".")
        entries[path.rstrip("/") or "/"] = (fields[0], fields[1])
    return entries


def test_package_holds_the_installation(deb):
    entries = deb_contents(deb)
    expected = {
        "/usr/bin/staffsync": "-rwxr-xr-x",
        "/usr/share/man/man1/staffsync.1.gz": "-rw-r--r--",
        "/usr/share/bash-completion/completions/staffsync": "-rw-r--r--",
        "/usr/share/doc/staffsync/config.example.yaml": "-rw-r--r--",
        "/usr/share/doc/staffsync/staffsync.cron": "-rw-r--r--",
        "/usr/share/doc/staffsync/staffsync-failure-mail@.service": "-rw-r--r--",
        "/usr/share/doc/staffsync/staff-file.md": "-rw-r--r--",
        # The live configuration holds the token: never readable by others.
        "/etc/staffsync/config.yaml": "-rw-r-----",
        "/lib/systemd/system/staffsync.service": "-rw-r--r--",
        "/lib/systemd/system/staffsync.timer": "-rw-r--r--",
    }
    email = SOURCE_DIR / "data" / "email"
    if email.is_dir():
        for f in [email / "draft.htm", *sorted((email / "images").glob("*.png"))]:
            if f.exists():
                expected["/usr/share/staffsync/email/" + str(f.relative_to(email))] = "-rw-r--r--"
    for path, mode in expected.items():
        assert path in entries, f"{path}: missing from the package"
        assert entries[path][0] == mode, f"{path}: mode {entries[path][0]}"
        assert entries[path][1] == "root/root", f"{path}: owner {entries[path][1]}"
    stray = [p for p in entries if p.startswith("/usr/share/staffsync/")
             and not p.endswith((".htm", ".html", ".png")) and entries[p][0][0] != "d"]
    assert stray == [], "only the letter and its pictures are shipped"


def test_package_control(deb, tmp_path):
    field = lambda name: subprocess.run(["dpkg-deb", "--field", str(deb), name],
                                        capture_output=True, text=True, check=True).stdout.strip()
    version = re.search(r"project\(staffsync VERSION ([0-9.]+)",
                        (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    assert field("Package") == "staffsync"
    assert field("Version") == version
    assert field("Section") == "admin"
    assert field("Architecture") == subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    depends = {d.strip().split(" ")[0] for d in field("Depends").split(",")}
    for lib in ("adduser", "libcurl4", "libfyaml0", "libfmt9", "libssl3"):
        assert lib in depends, f"Depends lacks {lib}: {depends}"

    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "--control", str(deb), str(control)], check=True)
    assert (control / "conffiles").read_text().split() == ["/etc/staffsync/config.yaml"]
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert os.access(path, os.X_OK), f"{script} not executable"
        check = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True)
        assert check.returncode == 0, f"{script}: {check.stderr}"


def unit_settings(path):
    settings = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.lstrip().startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_systemd_units_verify(tmp_path, staffsync_bin):
    need("systemd-analyze")
    probe = tmp_path / "probe.service"
    probe.write_text("[Service]\nType=oneshot\nExecStart=/bin/true\n")
    trial = subprocess.run(["systemd-analyze", "verify", "--man=no", str(probe)],
                           capture_output=True, text=True, timeout=60)
    if trial.returncode != 0 or trial.stderr.strip():
        pytest.skip(f"systemd-analyze verify does not work here: {trial.stderr.strip()}")

    # The unit names the installed program; point it at the one under test so
    # that verify checks the unit and not this machine's installation.
    service = (PACKAGING / "staffsync.service").read_text()
    assert "ExecStart=/usr/bin/staffsync " in service
    (tmp_path / "staffsync.service").write_text(
        service.replace("ExecStart=/usr/bin/staffsync ", f"ExecStart={staffsync_bin} "))
    shutil.copy(PACKAGING / "staffsync.timer", tmp_path / "staffsync.timer")
    result = subprocess.run(["systemd-analyze", "verify", "--man=no",
                             str(tmp_path / "staffsync.service"), str(tmp_path / "staffsync.timer")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr


def test_schedules_run_the_packaged_setup():
    """Service, cron line and maintainer script agree on the paths the package sets up."""
    service = unit_settings(PACKAGING / "staffsync.service")
    state_dir = re.search(r"^STATE_DIR=(\S+)$", (PACKAGING / "debian" / "postinst").read_text(),
                          re.M).group(1)
    command = "/usr/bin/staffsync process-users -c /etc/staffsync/config.yaml"
    assert service["ExecStart"] == [command]
    assert service["WorkingDirectory"] == [state_dir]
    assert state_dir in service["ReadWritePaths"][0].split()
    cron = [line for line in (PACKAGING / "staffsync.cron").read_text().splitlines()
            if line and not line.startswith("#") and "=" not in line.split()[0]]
    assert len(cron) == 1
    assert f"cd {state_dir} && " in cron[0] and command in cron[0]
    timer = unit_settings(PACKAGING / "staffsync.timer")
    assert timer["OnCalendar"] == ["*-*-* 06:00"] and timer["Persistent"] == ["true"]


def rendered_man_page():
    need("man", "groff")
    page = shipped("staffsync.1", SOURCE_DIR / "docs" / "staffsync.1")
    result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                            env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8",
                                 "MAN_DISABLE_SECCOMP": "1"},
                            timeout=60)
    return page, result


def test_man_page_renders_without_warnings():
    page, result = rendered_man_page()
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr.decode() == "", "man warnings"
    lint = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z", str(page)],
                          capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0 and lint.stderr == "", lint.stderr
    text = result.stdout.decode()
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "CONFIGURATION",
                    "FILES", "EXIT STATUS", "EXAMPLES"):
        assert re.search(rf"^{heading}$", text, re.M), f"section {heading}"


def test_man_page_matches_the_program(staffsync_bin, options):
    """Every option and default of the program's help is documented, and
    the page shows the defaults this build was configured with."""
    _, result = rendered_man_page()
    text = result.stdout.decode()
    top, per_command = options
    for option in sorted(top | set().union(*per_command.values())):
        assert option in text, f"{option} undocumented"
    for command in COMMANDS:
        assert command in text, f"command {command}"
    defaults = {}
    for args in ((), ("process-users",), ("send-email",)):
        for name, value in re.findall(r'(--[a-z-]+)="([^"]+)"', help_text(staffsync_bin, *args)):
            defaults[name] = value
        for name, value in re.findall(r"(--[a-z-]+)=(\d+)\s", help_text(staffsync_bin, *args)):
            defaults[name] = value
    assert "--host" in defaults and "--smtp-port" in defaults, defaults
    for name, value in defaults.items():
        assert value in text, f"{name}: default {value!r} not in the man page"
    for var in ("STAFFSYNC_DEFAULT_HOST", "STAFFSYNC_DEFAULT_FROM", "STAFFSYNC_DEFAULT_SMTP_HOST"):
        value = cache_value(var)
        if value:
            assert value in text, f"{var}={value} not shown"


def camel(name):
    first, *rest = name.split("-")
    return first + "".join(p[:1].upper() + p[1:] for p in rest if p)


def test_example_configuration_uses_every_key_exactly(options):
    """A misspelt key would be ignored in silence: the example must name exactly
    the keys that the program's options give."""
    yaml = pytest.importorskip("yaml")
    top, per_command = options
    expected = {camel(o[2:]) for o in top - {"--help", "--config-file"}}
    for command in ("process-users", "send-email"):
        expected |= {f"{camel(command)}.{camel(o[2:])}" for o in per_command[command]}

    def paths(node, prefix=""):
        for key, value in node.items():
            if isinstance(value, dict) and key != "departmentsJira":
                yield from paths(value, f"{prefix}{key}.")
            else:
                yield prefix + key

    for example in {PACKAGING / "config.example.yaml",
                    shipped("config.example.yaml", PACKAGING / "config.example.yaml")}:
        found = set(paths(yaml.safe_load(example.read_text(encoding="utf-8"))))
        assert found == expected, f"{example}: extra {found - expected}, missing {expected - found}"
    man = (SOURCE_DIR / "docs" / "staffsync.1").read_text(encoding="utf-8")
    for key in expected:
        assert f"{key.split('.')[-1]}:" in man, f"{key} not in the man page's configuration"


def test_example_configuration_loads(run, workdir):
    example = shipped("config.example.yaml", PACKAGING / "config.example.yaml")
    (workdir / "data").mkdir()
    (workdir / "data" / "users_bramblecove.csv").write_text(
        "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n"
        "Иванов;Иван;ivanov;ivanov@example.com;x;Работает;2000-01-01;\n", encoding="utf-8")
    result = run("process-users", "-c", example, "--dry-run")
    # Office "x" is not mapped: the run goes through with it in the error list.
    assert result.returncode == 2, result.stderr.decode()
    assert result.stderr == b""
    # The file's values reached the run: its staff file and default groups.
    assert ("Парсим файл ./data/users_bramblecove.csv и создаём пользователей с "
            "дополнительной общей группой confluence-users\n").encode() in result.stdout
    assert list(workdir.glob("logs/*/*/output.log")), "no run log"


def test_example_configuration_maps_offices(run, workdir):
    """A newcomer of an office that the example maps is classified with its
    group, the whole example file in effect (not only its mapping)."""
    example = shipped("config.example.yaml", PACKAGING / "config.example.yaml")
    (workdir / "data").mkdir()
    today = datetime.date.today().isoformat()
    (workdir / "data" / "users_bramblecove.csv").write_text(
        "Фамилия;Имя;AD_UserID;Email;Офис_минус_1_GUID;СтатусРабота;ДатаПриёма;ДатаУвольнения\n"
        f"Иванов;Иван;ivanov;ivanov@example.com;0f8fad5b-d9cb-469f-a165-70867728950e;Работает;{today};\n",
        encoding="utf-8")
    result = run("process-users", "-c", example, "--dry-run")
    assert result.returncode == 0, result.stderr.decode()
    assert ("Список сотрудников, выходящих на работу сегодня:\n"
            "[{jira-software-users Иванов Иван Иван ivanov ivanov@example.com true}]\n"
            ) in result.stdout.decode()


def complete(*words):
    need("bash")
    script = (f'source "{PACKAGING / "staffsync.bash-completion"}"\n'
              'COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()\n'
              '_staffsync\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
    result = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True,
                            text=True, timeout=30, cwd="/")
    assert result.returncode == 0, result.stderr
    return set(filter(None, result.stdout.splitlines()))


def test_completion_follows_the_command_line(options):
    top, per_command = options
    shorts = {"-h", "-c", "-f", "-j", "-t"}
    cases = [
        # label, words, expected
        ("commands", ["staffsync", ""], set(COMMANDS)),
        ("command prefix", ["staffsync", "pro"], {"process-users"}),
        ("after an option's value", ["staffsync", "-c", "conf.yaml", ""], set(COMMANDS)),
        ("after --name=value split by bash", ["staffsync", "--host", "=", "x", ""], set(COMMANDS)),
        ("no second command", ["staffsync", "version", ""], set()),
        ("top-level options", ["staffsync", "-"], top | shorts),
        ("process-users options", ["staffsync", "process-users", "-"],
         top | shorts | per_command["process-users"]),
        ("send-email options", ["staffsync", "send-email", "-"],
         top | shorts | per_command["send-email"] | {"-e", "-i"}),
        ("flag value", ["staffsync", "--dry-run", "=", ""], {"true", "false"}),
        ("flag value, one word", ["staffsync", "--dry-run=f"], {"--dry-run=false"}),
        ("free-text value", ["staffsync", "process-users", "--default-groups", ""], set()),
        ("folder value", ["staffsync", "-i", "/proc/self/fdinf"], {"/proc/self/fdinfo"}),
    ]
    for label, words, expected in cases:
        assert complete(*words) == expected, label
